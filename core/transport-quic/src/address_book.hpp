// The per-peer book of local-network addresses: at most 64 peers with 8 addresses each, oldest
// address first. A new peer in a full book pushes out a peer that is not a trusted device; a
// book full of trusted devices takes no new peer.
#pragma once

#include <p2p/multiaddr.hpp>
#include <p2p/peer_id.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace korvane::transport_quic {

struct AddressBookEntry {
  std::vector<p2p::Multiaddr> addresses;  // oldest first
  std::optional<std::chrono::steady_clock::time_point> last_local_dial;
};

using AddressBook = std::map<p2p::PeerId, AddressBookEntry>;

inline constexpr size_t kAddressBookPeers = 64;
inline constexpr size_t kAddressesPerPeer = 8;

// Adds the address to the peer's entry (already local-network: the caller checks). False when
// the book had no room for the peer.
template <class Trusted>
bool remember_address(AddressBook& book, const p2p::PeerId& peer, const p2p::Multiaddr& address, Trusted trusted) {
  auto it = book.find(peer);
  if (it == book.end()) {
    if (book.size() >= kAddressBookPeers) {
      auto victim = std::find_if(book.begin(), book.end(), [&](auto& kv) { return !trusted(kv.first); });
      if (victim == book.end()) return false;
      book.erase(victim);
    }
    it = book.emplace(peer, AddressBookEntry{}).first;
  }
  auto& list = it->second.addresses;
  if (std::find(list.begin(), list.end(), address) != list.end()) return true;
  if (list.size() >= kAddressesPerPeer) list.erase(list.begin());
  list.push_back(address);
  return true;
}

}  // namespace korvane::transport_quic
