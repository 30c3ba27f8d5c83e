#include "address_store.hpp"

#include <algorithm>

namespace p2p::detail {

void AddressStore::add(const PeerId& peer, const Multiaddr& addr) {
  auto& list = store_[peer];
  auto f = std::find(list.begin(), list.end(), addr);
  if (f != list.end()) list.erase(f);
  list.push_front(addr);
  while (list.size() > per_peer_) list.pop_back();
  order_.erase(std::remove(order_.begin(), order_.end(), peer), order_.end());
  order_.push_back(peer);
  while (order_.size() > peers_) {
    store_.erase(order_.front());
    order_.pop_front();
  }
}

std::vector<Multiaddr> AddressStore::addresses(const PeerId& peer) const {
  auto it = store_.find(peer);
  if (it == store_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void AddressStore::remove(const PeerId& peer) {
  store_.erase(peer);
  order_.erase(std::remove(order_.begin(), order_.end(), peer), order_.end());
}

}  // namespace p2p::detail
