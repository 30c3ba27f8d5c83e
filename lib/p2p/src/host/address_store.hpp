// Known addresses of peers: the most recent first, a bounded number per peer, and a bounded
// number of peers (the least recently added is forgotten first).
#pragma once

#include <p2p/multiaddr.hpp>
#include <p2p/peer_id.hpp>

#include <deque>
#include <map>
#include <vector>

namespace p2p::detail {

class AddressStore {
 public:
  AddressStore(size_t peers, size_t per_peer) : peers_(peers), per_peer_(per_peer) {}

  void add(const PeerId& peer, const Multiaddr& address);
  std::vector<Multiaddr> addresses(const PeerId& peer) const;
  void remove(const PeerId& peer);

 private:
  size_t peers_;
  size_t per_peer_;
  std::map<PeerId, std::deque<Multiaddr>> store_;
  std::deque<PeerId> order_;  // least recently added first
};

}  // namespace p2p::detail
