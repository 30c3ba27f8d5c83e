/*
 * Encodes and decodes identify messages in protobuf wire format and trades them with peers over
 * host streams. A peer that opens a stream is answered from the host's present state. In the other
 * direction ask() runs on each newly established connection and again on every timer round,
 * gathers the answer until the stream ends, checks it and caches it by peer. Callbacks held by the
 * host and the timer can outlive the object, so those that use it share the alive_ flag, which the
 * destructor clears first.
 */
#include <p2p/frame.hpp>
#include <p2p/identify.hpp>
#include <p2p/varint.hpp>

#include <asio/steady_timer.hpp>

#include <algorithm>

namespace p2p {

namespace {

void put_bytes(base::Bytes& out, uint32_t field, base::ByteView v) {
  // Field number and length-delimited wire type go in one varint: field 2 gives (2 << 3) | 2 = 18.
  // A 3-byte value then goes out as 18, 3 and its bytes.
  append_uvarint(out, (field << 3) | 2);
  append_uvarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

Result<IdentifyInfo> decode_framed(base::ByteView in) {
  size_t pos = 0;
  uint64_t len = BASE_TRY(read_uvarint(in, pos));
  // The prefix must cover the rest of the input exactly, so a cut message and trailing bytes both
  // fail.
  if (len != in.size() - pos) return base::unexpected(Error(P2pError::bad_value, "identify frame length"));
  return IdentifyInfo::decode(in.subspan(pos));
}

base::Bytes IdentifyInfo::encode() const {
  base::Bytes out;
  if (public_key) put_bytes(out, 1, public_key->encode());
  for (auto& a : listen_addrs) put_bytes(out, 2, a.encode());
  for (auto& p : protocols) put_bytes(out, 3, base::as_bytes(p));
  if (observed_addr) put_bytes(out, 4, observed_addr->encode());
  put_bytes(out, 5, base::as_bytes(protocol_version));
  put_bytes(out, 6, base::as_bytes(agent_version));
  return out;
}

Result<IdentifyInfo> IdentifyInfo::decode(base::ByteView in) {
  if (in.size() > kMaxIdentifyMessage) return base::unexpected(Error(P2pError::too_long, "identify message"));
  IdentifyInfo info;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = BASE_TRY(read_uvarint(in, pos));
    uint64_t field = key >> 3;
    switch (key & 7) {
      case 0:
        // No field used here has a numeric wire type, so such values are stepped over whatever
        // their field number.
        BASE_TRY(read_uvarint(in, pos));
        continue;
      case 1:
        if (in.size() - pos < 8) return base::unexpected(Error(P2pError::truncated, "identify fixed64"));
        pos += 8;
        continue;
      case 5:
        if (in.size() - pos < 4) return base::unexpected(Error(P2pError::truncated, "identify fixed32"));
        pos += 4;
        continue;
      case 2:
        break;
      default:
        return base::unexpected(Error(P2pError::bad_value, "identify wire type"));
    }
    uint64_t len = BASE_TRY(read_uvarint(in, pos));
    // Compared with the bytes left, not as pos + len, which could wrap for a huge 64-bit length.
    if (in.size() - pos < len) return base::unexpected(Error(P2pError::truncated, "identify field"));
    base::ByteView v = in.subspan(pos, len);
    pos += len;
    switch (field) {
      // A malformed key fails the whole message, while a malformed address below is just skipped.
      // A repeated single field keeps its last good value; addresses and protocols add up.
      case 1: info.public_key = BASE_TRY(PublicKey::decode(v)); break;
      case 2:
        if (auto a = Multiaddr::decode(v)) info.listen_addrs.push_back(std::move(*a));
        break;
      case 3: info.protocols.emplace_back(base::as_text(v)); break;
      case 4:
        if (auto a = Multiaddr::decode(v)) info.observed_addr = std::move(*a);
        break;
      case 5: info.protocol_version = std::string(base::as_text(v)); break;
      case 6: info.agent_version = std::string(base::as_text(v)); break;
      default: break;  // signed peer record and later fields
    }
  }
  return info;
}

struct Identify::TimerBox {
  asio::steady_timer timer;
  explicit TimerBox(asio::io_context& io) : timer(io) {}
};

Identify::Identify(Host& host, IdentifyConfig config)
    : host_(host), config_(std::move(config)), alive_(std::make_shared<bool>(true)),
      timer_(std::make_unique<TimerBox>(host.io())) {}

Result<std::unique_ptr<Identify>> Identify::create(Host& host, IdentifyConfig config) {
  std::unique_ptr<Identify> id(new Identify(host, std::move(config)));
  Identify* self = id.get();
  auto alive = id->alive_;
  BASE_TRY(host.handle(kIdentifyProtocol, [self, alive](StreamPtr s) {
    if (!*alive) return;
    auto info = self->host_.connection(s->connection());
    if (!info) {
      s->reset();
      return;
    }
    s->set_reader([](base::ByteView) {}, [](Result<void>) {});
    s->write(encode_frame(self->answer_for(*info).encode()));
    s->close_write();
  }));
  // Ask on every new connection.
  id->hook_ = host.add_established_hook([self, alive](const ConnectionInfo& c) {
    if (*alive) self->ask(c.id);
  });
  id->schedule();
  return id;
}

Identify::~Identify() {
  *alive_ = false;
  // Cancelling cannot recall a handler already queued with success; the cleared flag stops that
  // one.
  timer_->timer.cancel();
  host_.unhandle(kIdentifyProtocol);
  host_.remove_established_hook(hook_);
}

IdentifyInfo Identify::answer_for(const ConnectionInfo& conn) const {
  IdentifyInfo info;
  info.public_key = host_.public_key();
  info.protocols = host_.protocols_for(conn.id);
  // The peer's address as seen from this side, which can tell a peer behind NAT how it appears
  // outside.
  info.observed_addr = conn.remote;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  info.listen_addrs = config_.advertised;
  if (config_.advertise_listen_addrs)
    for (auto& a : host_.listen_addresses()) info.listen_addrs.push_back(a);
  return info;
}

std::optional<IdentifyInfo> Identify::info(const PeerId& peer) const {
  auto it = cache_.find(peer);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Identify::ask(ConnectionId id) {
  auto alive = alive_;
  host_.open_stream(id, {kIdentifyProtocol}, [this, alive, id](Result<StreamPtr> r) {
    if (!*alive || !r) return;
    StreamPtr s = *r;
    auto buf = std::make_shared<base::Bytes>();
    s->set_reader(
        [s, buf](base::ByteView d) {
          // The limit is on the message; its length prefix comes on top.
          if (buf->size() + d.size() > kMaxIdentifyMessage + uvarint_size(kMaxIdentifyMessage)) {
            s->reset();
            return;
          }
          buf->insert(buf->end(), d.begin(), d.end());
        },
        [this, alive, s, buf, id](Result<void> end) {
          // Only a clean end counts: after a reset or another error the bytes may be a partial
          // message.
          if (!*alive || !end) return;
          auto info = decode_framed(*buf);
          if (!info) return;
          // The cache key comes from the connection and never from the message, so an answer
          // cannot fill another peer's entry.
          PeerId peer = s->peer();
          // A key that does not belong to the connection's peer is ignored.
          if (info->public_key && !peer.matches(*info->public_key)) return;
          if (config_.feed_address_store)
            for (auto& a : info->listen_addrs)
              if (a.quic_address()) host_.add_address(peer, a);
          cache_[peer] = *info;
          // Moves the peer to the back, so the front is the one whose answer is oldest. With
          // cache_size 2 and order A, B, an answer from A gives B, A, and one from C then evicts
          // B.
          cache_order_.erase(std::remove(cache_order_.begin(), cache_order_.end(), peer), cache_order_.end());
          cache_order_.push_back(peer);
          while (cache_order_.size() > config_.cache_size) {
            cache_.erase(cache_order_.front());
            cache_order_.erase(cache_order_.begin());
          }
          if (observer_) observer_(peer, id, *info);
        });
    // The request has no body: opening the stream is the question.
    s->close_write();
  });
}

// Repeats the question for connections that stay open, so the cache can follow a peer whose
// addresses or protocols change.
void Identify::schedule() {
  auto alive = alive_;
  timer_->timer.expires_after(config_.interval);
  timer_->timer.async_wait([this, alive](const asio::error_code& ec) {
    if (ec || !*alive) return;
    for (auto& c : host_.connections()) ask(c.id);
    schedule();
  });
}

}  // namespace p2p
