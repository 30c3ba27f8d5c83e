#include <p2p/secure_channel.hpp>
#include <p2p/varint.hpp>

#include <noise/noise.hpp>

#include <crypto/crypto.hpp>

#include <cstring>

namespace p2p {

namespace {

void append_field(base::Bytes& out, uint8_t tag, base::ByteView value) {
  out.push_back(tag);
  append_uvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

base::ByteView as_bytes(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One protobuf field: its number, wire type and, for length-delimited fields, its bytes.
struct Field {
  uint64_t number = 0;
  uint8_t wire = 0;
  base::ByteView bytes;
};

// Reads the next field at in[pos]; skips the values of varint and fixed-width fields.
Result<Field> next_field(base::ByteView in, size_t& pos) {
  uint64_t key = BASE_TRY(read_uvarint(in, pos));
  Field f;
  f.number = key >> 3;
  f.wire = static_cast<uint8_t>(key & 7);
  if (f.number == 0) return base::unexpected(Error(P2pError::bad_value, "protobuf field number 0"));
  switch (f.wire) {
    case 0: BASE_TRY(read_uvarint(in, pos)); break;
    case 1:
      if (in.size() - pos < 8) return base::unexpected(Error(P2pError::truncated, "protobuf fixed64"));
      pos += 8;
      break;
    case 5:
      if (in.size() - pos < 4) return base::unexpected(Error(P2pError::truncated, "protobuf fixed32"));
      pos += 4;
      break;
    case 2: {
      uint64_t len = BASE_TRY(read_uvarint(in, pos));
      if (len > in.size() - pos) return base::unexpected(Error(P2pError::truncated, "protobuf bytes field"));
      f.bytes = in.subspan(pos, static_cast<size_t>(len));
      pos += static_cast<size_t>(len);
      break;
    }
    default: return base::unexpected(Error(P2pError::bad_value, "protobuf wire type " + std::to_string(f.wire)));
  }
  return f;
}

Result<NoiseExtensions> decode_extensions(base::ByteView in) {
  NoiseExtensions ext;
  size_t pos = 0;
  while (pos < in.size()) {
    Field f = BASE_TRY(next_field(in, pos));
    if (f.number != 1 && f.number != 2) continue;
    if (f.wire != 2) return base::unexpected(Error(P2pError::bad_value, "noise extensions: wrong wire type"));
    if (f.number == 1)
      ext.webtransport_certhashes.emplace_back(f.bytes.begin(), f.bytes.end());
    else
      ext.stream_muxers.emplace_back(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  }
  return ext;
}

Error noise_error(noise::NoiseError e) { return base::wrap(P2pError::bad_value, e); }

}  // namespace

base::Bytes NoiseHandshakePayload::encode() const {
  base::Bytes out;
  if (!identity_key.empty()) append_field(out, 0x0a, identity_key);
  if (!identity_sig.empty()) append_field(out, 0x12, identity_sig);
  if (extensions) {
    base::Bytes ext;
    for (const auto& h : extensions->webtransport_certhashes) append_field(ext, 0x0a, h);
    for (const auto& m : extensions->stream_muxers) append_field(ext, 0x12, as_bytes(m));
    append_field(out, 0x22, ext);
  }
  return out;
}

Result<NoiseHandshakePayload> NoiseHandshakePayload::decode(base::ByteView in) {
  if (in.size() > kNoiseMaxFrame) return base::unexpected(Error(P2pError::too_long, "noise payload"));
  NoiseHandshakePayload p;
  size_t pos = 0;
  while (pos < in.size()) {
    Field f = BASE_TRY(next_field(in, pos));
    if (f.number != 1 && f.number != 2 && f.number != 4) continue;
    if (f.wire != 2) return base::unexpected(Error(P2pError::bad_value, "noise payload: wrong wire type"));
    if (f.number == 1) p.identity_key.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) p.identity_sig.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 4) p.extensions = BASE_TRY(decode_extensions(f.bytes));
  }
  return p;
}

base::Bytes noise_static_key_message(base::ByteView static_key) {
  base::Bytes m(kNoiseStaticKeyPrefix.begin(), kNoiseStaticKeyPrefix.end());
  m.insert(m.end(), static_key.begin(), static_key.end());
  return m;
}

Result<PublicKey> verify_noise_payload(const NoiseHandshakePayload& payload, base::ByteView remote_static) {
  if (payload.identity_key.empty()) return base::unexpected(Error(P2pError::bad_key, "noise payload without identity key"));
  PublicKey key = BASE_TRY(PublicKey::decode(payload.identity_key));
  if (payload.identity_sig.empty())
    return base::unexpected(Error(P2pError::bad_signature, "noise payload without identity signature"));
  BASE_TRY(key.verify(noise_static_key_message(remote_static), payload.identity_sig));
  return key;
}

struct NoiseChannel::State {
  std::optional<noise::HandshakeState> handshake;
  std::optional<noise::TransportState> transport;
  bool initiator = false;
  bool failed = false;
  std::optional<PeerId> expected;
  base::Bytes payload;  // our encoded handshake payload
  base::Bytes in;
  base::Bytes out;
  base::Bytes plain;
  PeerId remote_peer;
  PublicKey remote_key;

  Result<void> fail(Error e) {
    failed = true;
    handshake.reset();
    transport.reset();
    in.clear();
    return base::unexpected(std::move(e));
  }

  void put_frame(base::ByteView body) {
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }

  Result<void> write_handshake(base::ByteView body) {
    auto msg = handshake->write_message(body);
    if (!msg) return fail(noise_error(msg.error()));
    put_frame(*msg);
    return finish_if_complete();
  }

  Result<void> finish_if_complete() {
    if (!handshake->is_complete()) return {};
    auto t = handshake->split();
    if (!t) return fail(noise_error(t.error()));
    transport = std::move(*t);
    handshake.reset();
    payload.clear();
    return {};
  }

  Result<void> check_remote(base::ByteView received) {
    auto p = NoiseHandshakePayload::decode(received);
    if (!p) return fail(p.error());
    const auto& rs = handshake->remote_static();
    if (!rs) return fail(Error(P2pError::bad_key, "noise: no remote static key"));
    auto key = verify_noise_payload(*p, *rs);
    if (!key) return fail(key.error());
    PeerId id = PeerId::from_public_key(*key);
    if (expected && !expected->matches(*key))
      return fail(Error(P2pError::peer_mismatch, "noise: responder is " + id.to_string()));
    remote_key = std::move(*key);
    remote_peer = std::move(id);
    return {};
  }

  Result<void> on_frame(base::ByteView body) {
    if (transport) {
      auto pt = transport->receive.decrypt_with_ad({}, body);
      if (!pt) return fail(noise_error(pt.error()));
      plain.insert(plain.end(), pt->begin(), pt->end());
      return {};
    }
    if (handshake->my_turn()) return fail(Error(P2pError::bad_value, "noise: message out of turn"));
    auto received = handshake->read_message(body);
    if (!received) return fail(noise_error(received.error()));
    if (initiator) {
      // Message 2: the responder's identity; answer with message 3 and ours.
      BASE_TRY(check_remote(*received));
      return write_handshake(payload);
    }
    if (handshake->is_complete()) {
      // Message 3: the initiator's identity.
      BASE_TRY(check_remote(*received));
      return finish_if_complete();
    }
    // Message 1 carries no payload we use; answer with message 2 and our identity.
    return write_handshake(payload);
  }
};

NoiseChannel::NoiseChannel(std::unique_ptr<State> s) : s_(std::move(s)) {}
NoiseChannel::NoiseChannel(NoiseChannel&&) noexcept = default;
NoiseChannel& NoiseChannel::operator=(NoiseChannel&&) noexcept = default;
NoiseChannel::~NoiseChannel() = default;

Result<NoiseChannel> NoiseChannel::create(const Ed25519KeyPair& host_key, bool initiator,
                                          std::optional<PeerId> expected) {
  auto st = crypto::x25519_generate();
  if (!st) return base::unexpected(Error(P2pError::bad_key, "noise static key generation failed"));
  NoiseHandshakePayload payload;
  payload.identity_key = host_key.public_key().encode();
  auto sig = host_key.sign(noise_static_key_message(st->public_key));
  payload.identity_sig.assign(sig.begin(), sig.end());

  noise::HandshakeConfig cfg;
  cfg.pattern = &noise::pattern_xx();
  cfg.initiator = initiator;
  cfg.static_key = std::move(*st);
  auto hs = noise::HandshakeState::initialize(std::move(cfg));
  if (!hs) return base::unexpected(noise_error(hs.error()));

  auto s = std::make_unique<State>();
  s->handshake.emplace(std::move(*hs));
  s->initiator = initiator;
  s->expected = std::move(expected);
  s->payload = payload.encode();
  if (initiator) BASE_TRY(s->write_handshake({}));
  return NoiseChannel(std::move(s));
}

Result<NoiseChannel> NoiseChannel::dialer(const Ed25519KeyPair& host_key, std::optional<PeerId> expected) {
  return create(host_key, true, std::move(expected));
}

Result<NoiseChannel> NoiseChannel::listener(const Ed25519KeyPair& host_key) {
  return create(host_key, false, std::nullopt);
}

Result<void> NoiseChannel::feed(base::ByteView in) {
  State& s = *s_;
  if (s.failed) return base::unexpected(Error(P2pError::closed, "noise channel failed"));
  s.in.insert(s.in.end(), in.begin(), in.end());
  size_t pos = 0;
  while (s.in.size() - pos >= 2) {
    size_t len = (size_t{s.in[pos]} << 8) | s.in[pos + 1];
    if (s.in.size() - pos - 2 < len) break;
    auto r = s.on_frame(base::ByteView(s.in).subspan(pos + 2, len));
    if (!r) return r;
    pos += 2 + len;
  }
  s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

base::Bytes NoiseChannel::take_output() { return std::exchange(s_->out, {}); }
bool NoiseChannel::has_output() const { return !s_->out.empty(); }
bool NoiseChannel::handshake_complete() const { return !s_->failed && s_->transport.has_value(); }
bool NoiseChannel::failed() const { return s_->failed; }
const PeerId& NoiseChannel::remote_peer() const { return s_->remote_peer; }
const PublicKey& NoiseChannel::remote_key() const { return s_->remote_key; }

Result<void> NoiseChannel::write(base::ByteView data) {
  State& s = *s_;
  if (s.failed) return base::unexpected(Error(P2pError::closed, "noise channel failed"));
  if (!s.transport) return base::unexpected(Error(P2pError::refused, "noise handshake not complete"));
  for (size_t pos = 0; pos < data.size(); pos += kNoiseMaxPlaintext) {
    auto chunk = data.subspan(pos, std::min(kNoiseMaxPlaintext, data.size() - pos));
    auto ct = s.transport->send.encrypt_with_ad({}, chunk);
    if (!ct) return s.fail(noise_error(ct.error()));
    s.put_frame(*ct);
  }
  return {};
}

base::Bytes NoiseChannel::take_plaintext() { return std::exchange(s_->plain, {}); }
size_t NoiseChannel::plaintext_size() const { return s_->plain.size(); }

}  // namespace p2p
