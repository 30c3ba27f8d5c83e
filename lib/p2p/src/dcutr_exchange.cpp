// The CONNECT / CONNECT / SYNC exchange of one upgrade attempt, as a state machine fed with
// bytes and time.
#include <p2p/dcutr.hpp>

#include <algorithm>

namespace p2p::dcutr {

namespace {

Error violation(const std::string& what) { return Error(P2pError::bad_value, what); }

const char* type_name(MessageType t) { return t == MessageType::connect ? "CONNECT" : "SYNC"; }

}  // namespace

Exchange::Exchange(Role role, std::vector<Multiaddr> ours, AddressFilter usable)
    : role_(role), ours_(std::move(ours)), usable_(std::move(usable)) {}

Result<Exchange::Step> Exchange::start(TimePoint now) {
  if (role_ != Role::initiator || state_ != State::idle) {
    state_ = State::failed;
    return base::unexpected(violation("hole punch exchange started twice or by the responder"));
  }
  if (ours_.empty()) {
    state_ = State::failed;
    return base::unexpected(Error(P2pError::refused, "no address of ours to offer"));
  }
  Step s;
  s.send = frame(Message{MessageType::connect, ours_});
  sent_at_ = now;
  state_ = State::sent_connect;
  return s;
}

Result<Exchange::Step> Exchange::on_bytes(base::ByteView bytes, TimePoint now) {
  if (state_ == State::failed) return base::unexpected(violation("hole punch exchange already failed"));
  if (state_ == State::finished) {
    if (bytes.empty()) return Step{};
    state_ = State::failed;
    return base::unexpected(violation("data after the hole punch exchange"));
  }
  auto msgs = reader_.feed(bytes);
  if (!msgs) {
    state_ = State::failed;
    return base::unexpected(msgs.error());
  }
  Step all;
  for (const auto& m : *msgs) {
    if (state_ == State::finished) {
      state_ = State::failed;
      return base::unexpected(violation("data after the hole punch exchange"));
    }
    auto s = on_message(m, now);
    if (!s) {
      state_ = State::failed;
      return s;
    }
    all.send.insert(all.send.end(), s->send.begin(), s->send.end());
    if (s->punch) all.punch = s->punch;
    all.dial = all.dial || s->dial;
    all.done = all.done || s->done;
  }
  return all;
}

Result<Exchange::Step> Exchange::on_message(const Message& m, TimePoint now) {
  auto take_peer = [&]() -> Result<void> {
    peer_.clear();
    for (const auto& a : m.addrs) {
      Multiaddr bare = a.without_peer_id();
      if (!usable_(bare) || std::find(peer_.begin(), peer_.end(), bare) != peer_.end()) continue;
      peer_.push_back(std::move(bare));
      if (peer_.size() == kMaxPeerAddresses) break;
    }
    if (peer_.empty()) return base::unexpected(Error(P2pError::refused, "peer offered no address to punch to"));
    return {};
  };
  Step s;
  if (role_ == Role::initiator && state_ == State::sent_connect && m.type == MessageType::connect) {
    BASE_TRY(take_peer());
    rtt_ = std::chrono::duration_cast<milliseconds>(now - sent_at_);
    if (*rtt_ < milliseconds(0)) rtt_ = milliseconds(0);
    s.send = frame(Message{MessageType::sync, {}});
    s.punch = *rtt_ / 2;
    s.done = true;
    state_ = State::finished;
    return s;
  }
  if (role_ == Role::responder && state_ == State::idle && m.type == MessageType::connect) {
    BASE_TRY(take_peer());
    s.send = frame(Message{MessageType::connect, ours_});
    state_ = State::awaiting_sync;
    return s;
  }
  if (role_ == Role::responder && state_ == State::awaiting_sync && m.type == MessageType::sync) {
    s.dial = true;
    s.done = true;
    state_ = State::finished;
    return s;
  }
  return base::unexpected(violation(std::string("unexpected ") + type_name(m.type) + " in the hole punch exchange"));
}

}  // namespace p2p::dcutr
