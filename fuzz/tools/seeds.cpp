// Writes the seed corpora of the fuzz targets: real inputs made with our own encoders (and the
// libp2p certificate vectors other implementations publish), one folder per target under the
// folder given, e.g. `build/default/fuzz/fuzz_seeds fuzz/corpus`. The MLS corpora and the js
// peers' certificates come from elsewhere (fuzz/corpus/README.md). The files are kept in the
// source tree; run this again after a wire format changes. Targets that read an odd first byte
// as "edit a built-in sample" get seeds with an even first byte, or the leading mode byte the
// target expects, so that they are read as given.
#include "../audio_fuzz_keys.hpp"
#include "../coding_term_fuzz_keys.hpp"
#include "../body_samples.hpp"
#include "../command_seeds.hpp"
#include "../webcam_fuzz_keys.hpp"

#include <korvane/audio/frame.hpp>
#include <korvane/audio/heartbeat.hpp>
#include <korvane/coding-tools/facts.hpp>
#include <korvane/coding-tools/record.hpp>
#include <korvane/coding-tools/wire.hpp>
#include <korvane/coding_service/term_record.hpp>
#include <korvane/daemon/command_json.hpp>
#include <korvane/local_ipc/frame.hpp>
#include <korvane/pairing/invite.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/pairing_wire.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/video/frame.hpp>

#include <base/bytes.hpp>
#include <crypto/crypto.hpp>
#include <p2p/dcutr.hpp>
#include <p2p/keys.hpp>
#include <p2p/mdns.hpp>
#include <p2p/multiaddr.hpp>
#include <p2p/multistream.hpp>
#include <p2p/peer_id.hpp>
#include <p2p/relay.hpp>
#include <p2p/secure_channel.hpp>
#include <p2p/tls.hpp>
#include <p2p/yamux.hpp>

#include "../../core/protocol/tests/application_fixtures.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <korvane/mirror/socket.hpp>
#include <korvane/mirror_socket/framing.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace korvane;
namespace fs = std::filesystem;

fs::path root;

void put(const std::string& target, const std::string& name, base::ByteView bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / (name + ".bin"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
base::Bytes cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <class R>
auto must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "fuzz_seeds: %s failed\n", what);
    std::exit(1);
  }
  return std::move(*r);
}
base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

p2p::Ed25519KeyPair host_key(uint8_t b) { return must(p2p::Ed25519KeyPair::from_seed(base::Bytes(32, b)), "host key"); }

// ---- text codecs ----

void text_codecs() {
  auto key = host_key(1);
  auto id = p2p::PeerId::from_public_key(key.public_key());
  put("base58", "peer-id", id.to_string());
  put("base58", "leading-zeros", base::base58_encode(base::Bytes{0, 0, 1, 2, 3}));
  put("base58", "key", base::base58_encode(key.public_key().encode()));
  put("base64", "key", base::base64_encode(key.public_key().encode()));
  put("base64", "padded", base::base64_encode(base::Bytes{1, 2, 3, 4}));
  put("base64", "url", base::base64url_encode(base::Bytes(40, 0xfb)));
  auto dev = protocol::device_id_from_key(key.public_bytes());
  put("bech32m", "device-id", protocol::device_id_text(dev));
  put("bech32m", "short", must(base::bech32m_encode("fz", base::Bytes{1, 2, 3}), "bech32m"));
  put("bech32m", "upper", std::string("FZ1QYPQXPQ9QCRSSZG2PVXQ6RS0ZQG3YYC5Z5TPWXQERGD3EXZYNJQ"));
  put("utf8", "ascii", std::string_view("hello, world"));
  put("utf8", "mixed", std::string_view("gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac"));
  put("utf8", "edges", std::string_view("\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"));
  put("utf8", "overlong", std::string_view("\xc0\xaf\xe0\x80\xaf\xed\xa0\x80"));
}

// ---- crypto ----

void blake3() {
  base::Bytes msg(600, 0);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  put("blake3_stream", "one-chunk", cat({base::Bytes{0, 0}, base::ByteView(msg.data(), 100)}));
  put("blake3_stream", "repeated", cat({base::Bytes{40, 1}, msg}));
  put("blake3_stream", "many-chunks", cat({base::Bytes{95, 3}, msg}));
}

// P-256 keys and signatures made with GnuTLS: the SubjectPublicKeyInfo and the DER signature
// over the message the target verifies against.
void ecdsa() {
  const char message[] = "fuzz seed message";
  for (int k = 0; k < 3; ++k) {
    gnutls_privkey_t priv;
    gnutls_pubkey_t pub;
    gnutls_privkey_init(&priv);
    gnutls_pubkey_init(&pub);
    if (gnutls_privkey_generate(priv, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0 ||
        gnutls_pubkey_import_privkey(pub, priv, 0, 0) < 0) {
      std::fprintf(stderr, "fuzz_seeds: P-256 key failed\n");
      std::exit(1);
    }
    gnutls_datum_t spki{}, sig{};
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(message)), sizeof message - 1};
    gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki);
    gnutls_privkey_sign_data(priv, GNUTLS_DIG_SHA256, 0, &data, &sig);
    base::Bytes s(sig.data, sig.data + sig.size), p(spki.data, spki.data + spki.size);
    std::string n = std::to_string(k);
    put("ecdsa_der", "signature-" + n, cat({base::Bytes{0}, s}));
    put("ecdsa_der", "key-" + n, cat({base::Bytes{1}, p}));
    // A few (offset, value) edits of the built-in pair: one on the signature, one on the key.
    put("ecdsa_der", "edit-signature-" + n, cat({base::Bytes{2}, base::ByteView(s.data() + 4, 6)}));
    put("ecdsa_der", "edit-key-" + n, cat({base::Bytes{3}, base::ByteView(p.data() + 30, 6)}));
    if (k == 0) {
      // The near misses a strict reader must refuse: a point off the curve under the right
      // header, and the signature with its first integer padded by a needless zero byte.
      base::Bytes off = p;
      off.back() ^= 1;
      put("ecdsa_der", "key-off-curve", cat({base::Bytes{1}, off}));
      base::Bytes padded = {0x30, static_cast<uint8_t>(s[1] + 1), 0x02, static_cast<uint8_t>(s[3] + 1), 0x00};
      padded.insert(padded.end(), s.begin() + 4, s.end());
      put("ecdsa_der", "signature-padded", cat({base::Bytes{0}, padded}));
      // Edits that grow (0xff, byte) and shrink (0xfe) the built-in signature and key.
      put("ecdsa_der", "edit-signature-grow-shrink", base::Bytes{2, 0xff, 0x00, 0xfe, 0x00, 0xfe, 0x00});
      put("ecdsa_der", "edit-key-shrink", base::Bytes{3, 0xfe, 0x00, 0x05, 0x42});
    }
    gnutls_free(spki.data);
    gnutls_free(sig.data);
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
  }
}

// ---- libp2p ----

// Published libp2p TLS vectors (Go implementation): an ECDSA and a secp256k1 host key, and a
// certificate whose extension signature does not verify.
const char* const kCertEcdsa =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d0301"
    "0703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf"
    "3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59"
    "d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e9"
    "40a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0"
    "e5088a";
const char* const kCertSecp256k1 =
    "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c0970"
    "542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef83"
    "3169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08"
    "b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0";

void certificates() {
  // Our host's certificates, for several keys and times (the fuzz target checks at late 2025).
  const int64_t times[] = {1'765'000'000, 1'766'000'000, 1'700'000'000};
  for (uint8_t k = 1; k <= 4; ++k) {
    auto key = host_key(k);
    auto der = must(p2p::tls::make_certificate(key, times[k % 3]), "certificate");
    put("certificate_parse", "host-" + std::to_string(k), der);
    put("certificate_parse", "signed-key-" + std::to_string(k),
        p2p::tls::encode_signed_key(key.public_key().encode(), key.sign(base::as_bytes("libp2p-tls-handshake:"))));
  }
  put("certificate_parse", "vector-ecdsa", unhex(kCertEcdsa));
  put("certificate_parse", "vector-secp256k1", unhex(kCertSecp256k1));
}

void keys_and_addresses() {
  for (uint8_t k = 1; k <= 3; ++k) {
    auto key = host_key(k);
    put("key_protobuf_decode", "ed25519-" + std::to_string(k), key.public_key().encode());
    put("key_protobuf_decode", "peer-id-" + std::to_string(k), p2p::PeerId::from_public_key(key.public_key()).bytes());
  }
  // The ECDSA key protobuf inside the published certificate: type 3, then the 91-byte SPKI.
  std::string cert_hex = kCertEcdsa;
  auto ecdsa_key = unhex(cert_hex.substr(cert_hex.find("0803125b"), 2 * 95));
  put("key_protobuf_decode", "ecdsa", ecdsa_key);

  auto id = p2p::PeerId::from_public_key(host_key(1).public_key()).to_string();
  const std::string texts[] = {"/ip4/127.0.0.1/udp/4001/quic-v1",
                               "/ip6/::1/udp/4001/quic-v1/p2p/" + id,
                               "/ip4/192.168.1.20/tcp/45900",
                               "/dns4/relay.example.net/udp/443/quic-v1/p2p/" + id + "/p2p-circuit/p2p/" + id,
                               "/ip4/10.0.0.1/udp/9090/quic-v1/webtransport"};
  int n = 0;
  for (const auto& t : texts) {
    auto m = p2p::Multiaddr::parse(t);
    if (!m) continue;
    put("multiaddr_decode", "binary-" + std::to_string(n), m->encode());
    put("multiaddr_decode", "text-" + std::to_string(n), t);
    ++n;
  }
}

void multistream() {
  base::Bytes hello;
  p2p::multistream::append_message(hello, "/multistream/1.0.0");
  put("multistream_message", "header", hello);
  base::Bytes proposal = hello;
  p2p::multistream::append_message(proposal, "/yamux/1.0.0");
  put("multistream_message", "proposal", proposal);
  base::Bytes refusal = hello;
  p2p::multistream::append_message(refusal, "na");
  p2p::multistream::append_message(refusal, "/ipfs/ping/1.0.0");
  refusal.insert(refusal.end(), {1, 2, 3});
  put("multistream_message", "refusal-and-data", refusal);
}

void relay_and_dcutr() {
  auto id = p2p::PeerId::from_public_key(host_key(2).public_key());
  auto addr = must(p2p::Multiaddr::parse("/ip4/203.0.113.7/udp/4001/quic-v1"), "address").encode();
  p2p::relay::HopMessage reserve;
  put("relay_message", "hop-reserve", p2p::relay::frame(reserve.encode()));
  p2p::relay::HopMessage status;
  status.type = p2p::relay::HopMessage::Type::status;
  status.status = p2p::relay::Status::ok;
  status.reservation = p2p::relay::Reservation{1'766'003'600, {addr}, base::Bytes(20, 7)};
  status.limit = p2p::relay::Limit{120, 1u << 17};
  put("relay_message", "hop-status", p2p::relay::frame(status.encode()));
  p2p::relay::HopMessage connect;
  connect.type = p2p::relay::HopMessage::Type::connect;
  connect.peer = p2p::relay::Peer{id.bytes(), {addr}};
  put("relay_message", "hop-connect", p2p::relay::frame(connect.encode()));
  p2p::relay::StopMessage stop;
  stop.peer = p2p::relay::Peer{id.bytes(), {}};
  stop.limit = p2p::relay::Limit{60, std::nullopt};
  put("relay_message", "stop-connect", p2p::relay::frame(stop.encode()));
  put("relay_message", "stop-connect-bare", stop.encode());

  p2p::dcutr::Message m;
  m.addrs = {must(p2p::Multiaddr::parse("/ip4/198.51.100.4/udp/4001/quic-v1"), "address"),
             must(p2p::Multiaddr::parse("/ip6/2001:db8::1/udp/4001/quic-v1"), "address")};
  put("dcutr_message", "connect", p2p::dcutr::frame(m));
  put("dcutr_message", "connect-bare", m.encode());
  p2p::dcutr::Message sync;
  sync.type = p2p::dcutr::MessageType::sync;
  put("dcutr_message", "sync", p2p::dcutr::frame(sync));
  put("dcutr_message", "connect-then-sync", cat({p2p::dcutr::frame(m), p2p::dcutr::frame(sync)}));
}

void yamux() {
  using namespace p2p::yamux;
  auto h = [](FrameType t, uint16_t f, uint32_t id, uint32_t len) { return encode_header({0, t, f, id, len}); };
  base::Bytes open = cat({h(FrameType::window_update, flag::syn, 1, 0)});
  put("yamux_frame", "open", open);
  put("yamux_frame", "open-data-fin",
      cat({h(FrameType::data, flag::syn, 1, 5), base::as_bytes("hello"), h(FrameType::data, flag::fin, 1, 0)}));
  put("yamux_frame", "ping", cat({h(FrameType::ping, flag::syn, 0, 77)}));
  put("yamux_frame", "window-and-reset",
      cat({h(FrameType::data, flag::syn, 3, 3), base::Bytes{1, 2, 3}, h(FrameType::window_update, 0, 3, 65536),
           h(FrameType::window_update, flag::rst, 3, 0)}));
  put("yamux_frame", "go-away", cat({h(FrameType::go_away, 0, 0, 0)}));
}

void noise_handshake() {
  // A complete handshake between two of our channels: its three messages as a listener reads
  // the first and third, and as a dialler reads the second.
  auto a = host_key(0x42), b = host_key(7);
  auto dialer = must(p2p::NoiseChannel::dialer(b, std::nullopt), "noise dialer");
  auto listener = must(p2p::NoiseChannel::listener(a), "noise listener");
  auto m1 = dialer.take_output();
  if (!listener.feed(m1)) std::exit(1);
  auto m2 = listener.take_output();
  if (!dialer.feed(m2)) std::exit(1);
  auto m3 = dialer.take_output();
  put("noise_libp2p_handshake", "message-1", m1);
  put("noise_libp2p_handshake", "message-2", m2);
  put("noise_libp2p_handshake", "message-1-and-3", cat({m1, m3}));
}

void mdns() {
  put("mdns_packet", "query", p2p::mdns::build_query());
  auto self = p2p::PeerId::from_public_key(host_key(3).public_key());
  std::vector<p2p::Multiaddr> addrs = {must(p2p::Multiaddr::parse("/ip4/192.168.1.20/udp/4001/quic-v1"), "address"),
                                       must(p2p::Multiaddr::parse("/ip6/fe80::1/udp/4001/quic-v1"), "address")};
  put("mdns_packet", "response",
      must(p2p::mdns::build_response(self, "k0rvane0seed0peer0name0000000000", addrs, std::chrono::seconds(120)),
           "mdns response"));
  auto q = must(p2p::mdns::decode_message(p2p::mdns::build_query()), "mdns query");
  put("mdns_packet", "unicast-reply",
      must(p2p::mdns::build_response(self, "other0peer0name00000000000000000", addrs, std::chrono::seconds(120), &q),
           "mdns reply"));
}

// ---- Korvane messages ----

void protocol_messages() {
  namespace c = korvane::test::content;
  for (const auto& arm : c::every_arm())
    put("application_content", arm.member, must(application_wire::encode_content(arm.value), "content"));

  wire::EnvelopeV1 e;
  for (int i = 0; i < 16; ++i) e.id[i] = static_cast<uint8_t>(i + 1);
  e.sender = c::dev(1);
  e.recipient = protocol::Recipient::to_group(e.id);
  e.ciphertext.assign(48, 0x33);
  e.created_at_ms = c::kT;
  e.expires_at_ms = c::kT + 86400000;
  put("envelope_decode", "group", must(wire::encode_envelope_from_slice(e), "envelope"));
  e.recipient = protocol::Recipient::to_device(c::dev(2));
  e.optional["x-trace"] = {1, 2, 3};
  put("envelope_decode", "device-with-extension", must(wire::encode_envelope_from_slice(e), "envelope"));
  e.recipient = protocol::Recipient::to_conversation(c::id16(5));
  e.optional.clear();
  put("envelope_decode", "conversation", must(wire::encode_envelope_from_slice(e), "envelope"));

  namespace m = korvane::mls_bootstrap_wire;
  std::array<uint8_t, 32> seed{};
  seed[0] = 9;
  auto kp = must(crypto::ed25519_from_seed(seed), "identity key");
  m::MlsCredential cred;
  cred.device_identity_public_key = kp.public_key;
  cred.mls_signature_public_key.fill(2);
  cred.device_id = protocol::device_id_from_key(kp.public_key);
  auto cred_bytes = must(m::encode_credential(cred), "credential");
  put("mls_credential_decode", "credential", cred_bytes);
  m::MlsBootstrapBinding b;
  b.credential = cred_bytes;
  b.key_package.assign(120, 5);
  b.mls_signature_public_key = cred.mls_signature_public_key;
  b.key_package_hash = crypto::sha256(b.key_package);
  b.issued_at_ms = c::kT;
  b.expires_at_ms = c::kT + 3600000;
  b.signature.fill(6);
  put("mls_binding_decode", "signed", must(m::encode_binding(b, true), "binding"));
  put("mls_binding_decode", "unsigned", must(m::encode_binding(b, false), "binding"));

  // Pairing frames of every kind, for the decoder and, length-prefixed, for the frame reader.
  pairing_wire::PairingFrame f;
  f.invite_id.fill(7);
  std::vector<pairing_wire::PairingFrameContent> contents = {
      pairing_wire::PairingCommitment{1, f.invite_id, c::digest(1)},
      pairing_wire::PairingReveal{2, f.invite_id, c::digest(2)},
      pairing_wire::PairingConfirmation{1, f.invite_id, c::digest(3),
                                        {protocol::Capability::message, protocol::Capability::lock}}};
  base::Bytes stream;
  int n = 0;
  for (auto& content : contents) {
    f.content = content;
    f.sequence = pairing_wire::expected_sequence(f.content);
    auto bytes = must(pairing_wire::encode_frame(f), "pairing frame");
    put("pairing_frame_decode", "frame-" + std::to_string(n++), bytes);
    uint32_t len = static_cast<uint32_t>(bytes.size());
    stream.insert(stream.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  put("pairing_frame", "three-frames", stream);
  put("pairing_frame", "truncated", base::ByteView(stream.data(), stream.size() / 2));

  // Invitations: the text for the text decoder, and the bytes after the eight-byte clock and the
  // mode byte for the acceptance path (once inside its window, once after it).
  auto key = must(identity::generate_secret(), "identity secret");
  const uint64_t t = 1'700'000'000'000;
  auto made = must(identity::create_pairing_invite(key, t, {"tcp4://192.168.1.20:45900"}, {}), "invitation");
  put("invite_text", "invitation", must(pairing_wire::invite_to_text(made.first), "invitation text"));
  auto bytes = must(pairing::wire::encode_invite(made.first), "invitation bytes");
  for (uint64_t now : {t + 1000, t + 3'600'000}) {
    base::Bytes in;
    for (int i = 7; i >= 0; --i) in.push_back(static_cast<uint8_t>(now >> (8 * i)));
    in.push_back(0);
    in.insert(in.end(), bytes.begin(), bytes.end());
    put("pairing_invite_accept", now == t + 1000 ? "in-window" : "expired", in);
  }
}

// The peer bodies: each body target's samples, as the target's "edit sample i" input with no edits
// (their first byte is often odd, which the targets read as an edit) and, where the first byte is
// even, as themselves; all of them, and a few general items, for the CBOR reader.
void peer_body_seeds() {
  using namespace korvane::peer_bodies;
  const std::pair<const char*, const std::vector<base::Bytes>*> targets[] = {
      {"envelope_body", &envelope_body_samples()},
      {"account_body", &account_body_samples()},
      {"sign_in_body", &sign_in_body_samples()},
      {"notice_body", &notice_body_samples()},
  };
  int item = 0;
  for (const auto& [target, samples] : targets) {
    for (size_t i = 0; i < samples->size(); ++i) {
      const base::Bytes& body = (*samples)[i];
      put(target, "sample-" + std::to_string(i), base::Bytes{0x01, static_cast<uint8_t>(i)});
      if (!body.empty() && (body[0] & 1) == 0) put(target, "body-" + std::to_string(i), body);
      put("cbor_item", "body-" + std::to_string(item++), body);
    }
  }
  // A request whose vector is read as one whole block ending on a 24 at the body's end, the
  // value it introduces missing: the block sample with its last byte removed, and as a body of
  // its own in a map of two entries, the second never reached.
  const base::Bytes& block = envelope_body_samples()[2];
  put("envelope_body", "sample-2-cut-after-prefix", base::Bytes{0x01, 0x02, 0xfe, static_cast<uint8_t>(block.size() - 1)});
  base::Bytes two_entries(block.begin(), block.end() - 1);
  two_entries[0] = 0xa2;
  put("envelope_body", "vector-cut-after-prefix", two_entries);
  // Integers at each head width, a tagged item, floats, simple values, an indefinite string.
  const char* items[] = {"1bffffffffffffffff", "3903e7", "c074323031332d30332d32315432303a30343a30305a",
                         "fb3ff199999999999a", "f97c00", "83f4f5f6", "7f657374726561646d696e67ff",
                         "a26161016162820203", "9f018202039f0405ffff"};
  for (const char* h : items) put("cbor_item", std::string("item-") + h, unhex(h));
}

// The command reader: each spliced-in command with no splice, under an operation that carries it.
void command_seeds() {
  for (size_t i = 0; i < std::size(kCommandSeeds); ++i) {
    uint8_t operation = 0;
    if (auto command = daemon::read_command(kCommandSeeds[i])) {
      auto operations = daemon::command_operations(command.value().declaration_index());
      if (!operations.empty()) operation = operations.front().operation;
    }
    put("command_decode", "command-" + std::to_string(i), base::Bytes{operation, static_cast<uint8_t>(i), 0});
  }
}

// The coding tools: every coding wire message, session records, settings, a facts cache, help
// texts, terminal output with notifications, and arbiter operation streams.
void coding_tools() {
  using namespace korvane::coding;
  Meta meta;
  meta.session = "0123456789abcdef0123456789abcdef";
  meta.tool = "claude";
  meta.tool_name = "Claude Code";
  meta.tool_version = "2.1.3";
  meta.folder = "project";
  meta.started_at_ms = 1700000000000;
  meta.cols = 120;
  meta.rows = 40;
  meta.alerts = Alerts::full;
  Lease lease{};
  for (size_t i = 0; i < lease.size(); ++i) lease[i] = static_cast<uint8_t>(i);
  std::vector<WireMessage> messages = {
      Hello{Role::daemon, 1}, Hello{Role::hook, 1}, meta, Output{65536, "\x1b[31mred\x1b[0m\r\n"},
      Snapshot{7, "\x1b[H\x1b[2Jscreen"}, Input{lease, 1, Keys{{27, 91, 65}}}, Input{lease, 2, Prompt{"fix the test"}},
      Input{lease, 3, Cancel{2}}, Ack{lease, 2, AckOutcome::held}, Event{event::Working{}},
      Event{event::NeedsYou{"Approve?"}}, Event{event::Done{"done"}}, Event{event::Held{{2, 5}}}, Exit{137},
      Hook{"Stop", "{\"last_assistant_message\":\"ok\"}"}, Resume{0}, UnknownKind{11}};
  std::string all;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string frame = encode_wire_message(messages[i]);
    put("coding_wire_decode", "message-" + std::to_string(i), frame);
    all += frame;
  }
  put("coding_wire_decode", "all", all);
  put("coding_meta", "record", encode_meta(meta));
  meta.tool_version.reset();
  meta.alerts = Alerts::limited;
  put("coding_meta", "no-version", encode_meta(meta));
  put("coding_meta", "array", R"([1,"s","codex","Codex",null,"x",5,80,24,{"full":null}])");
  put("coding_settings", "object", R"({"enabled":true,"tools":{"claude":{"enabled":true,"extras":false},"codex":[false]}})");
  put("coding_settings", "array", R"([false,{"claude":[true,true]}])");
  FactsCache cache;
  cache.entries["/usr/bin/claude|1000|1700000000000"] = ToolFacts{Version{2, 1, 3}, {"--help", "--settings"}, {"mcp"}, false, true};
  cache.entries["/usr/bin/codex|2000|1700000000001"] = ToolFacts{};
  put("coding_facts_cache", "cache", encode_facts_cache(cache));
  put("coding_help_text", "help",
      "tool 2.1.3\nUsage: tool [options]\n\nOptions:\n  -o, --output <file>  Output\n  --color=auto\n\n"
      "Commands:\n  serve|s   Start [aliases: run, go]\n      more\n  mcp       MCP\n\nOther:\n");
  // First byte: strip flag and split point; then terminal output.
  put("coding_osc_scan", "notifications",
      "\x01plain \x1b]9;Build finished\x07\x1b]777;notify;Done;Tests pass\x1b\\\x1b]9;4;1;50\x07\x07\x1b[31mred");
  put("coding_osc_scan", "title", "\x02\x1b]0;title\x07text\x1b\x1b]9;x\x07");
  // Operations: the low three bits choose local input, a prompt, keys, a cancel or a tick; the
  // high bits the length of the bytes that follow.
  put("coding_arbiter_scan", "typing-then-prompt", std::string("\x10" "ab\x08\r") + "\x2bhello" + "\x07" + "\x0d");
  put("coding_arbiter_scan", "paste", std::string("\x60\x1b[200~hi\x1b[201~") + "\x23one" + "\x06");
}

// Local IPC frames of each shape: a greeting, a command request, answers with and without
// error, and events.
void local_ipc_frames() {
  using namespace korvane::local_ipc;
  RequestId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x40 + i);
  auto bytes = [](std::string_view t) { return base::Bytes(t.begin(), t.end()); };
  const std::pair<const char*, LocalIpcFrame> frames[] = {
      {"hello", LocalIpcRequest{id, operation::hello, {}}},
      {"command", LocalIpcRequest{id, 6, bytes(R"({"command":"cancel_pairing","session_id":"4f0e9a4c-2a31-4b8e-9d0c-3a1b2c3d4e5f"})")}},
      {"answer", LocalIpcResponse{id, LocalIpcResponseError::ok, bytes("\"ready\"")}},
      {"refusal", LocalIpcResponse{id, LocalIpcResponseError::invalid_request, {}}},
      {"event", LocalIpcEvent{42, LocalIpcEventKind::core_status, bytes(R"({"event":"lifecycle_changed","state":"ready"})")}},
      {"event-transfers", LocalIpcEvent{uint64_t{1} << 40, LocalIpcEventKind::transfers, bytes(R"({"event":"transfers_snapshot","transfers":[]})")}},
  };
  for (const auto& [name, frame] : frames) {
    put("local_ipc_frame", name, must(encode_frame(frame), "local IPC frame"));
  }
}


// The mirror socket: a window's request stream (first byte: the piece size the reader is fed in),
// each daemon message with its kind byte in front, Annex B data and ticket lines.
void mirror_seeds() {
  namespace ms = korvane::mirror_socket;
  namespace iw = korvane::input_wire;
  ms::Ticket ticket;
  for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<uint8_t>(i * 7);
  ms::TransferId id;
  id.fill(0x5C);
  const ms::MirrorWindowRequest requests[] = {
      ms::TicketRequest{ticket},
      ms::InputRequest{iw::Pointer{0, 0, 100, 200, 1080, 2400}},
      ms::InputRequest{iw::Hold{}},
      ms::InputRequest{iw::Scroll{1, 2, -120, 240}},
      ms::InputRequest{iw::Pinch{3, 4, 360}},
      ms::InputRequest{iw::Key{0, 40, 1}},
      ms::InputRequest{iw::Text{"typed text"}},
      ms::InputRequest{iw::PhoneButton{1}},
      ms::InputRequest{iw::Reset{}},
      ms::SendFilesRequest{{"/home/ann/a.txt", "/home/ann/b c.pdf"}},
      ms::AcceptFileRequest{id},
      ms::CloseRequest{},
  };
  base::Bytes stream{16};
  for (const auto& r : requests) {
    auto frame = must(korvane::mirror::encode_mirror_message(r), "mirror request");
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  put("mirror_frame_reader", "session", stream);
  stream[0] = 0;
  put("mirror_frame_reader", "bytewise", stream);

  const std::pair<const char*, ms::MirrorWindowEvent> events[] = {
      {"screen-info", ms::ScreenInfo{"Tablet", 1080, 2400, true}},
      {"video", ms::Video{true, 123456, {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84}}},
      {"state", ms::State{true, false, true}},
      {"control-ended", ms::ControlEnded{}},
      {"ended", ms::Ended{11}},
      {"send-files-result", ms::SendFilesResult{false, 2}},
      {"offered", ms::Transfer{id, ms::TransferOffered{4096, "photo.jpg"}}},
      {"progress", ms::Transfer{id, ms::TransferProgress{1024, 4096}}},
      {"completed", ms::Transfer{id, ms::TransferCompleted{"/home/ann/Downloads/photo.jpg"}}},
      {"dropped", ms::Transfer{id, ms::TransferDropped{}}},
  };
  for (const auto& [name, event] : events) {
    auto frame = ms::encode_to_window(event);
    put("mirror_window_event", name, base::ByteView(frame).subspan(4));  // kind, then payload
  }

  put("mirror_annexb", "four-byte-start",
      base::Bytes{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88});
  put("mirror_annexb", "leading-garbage", base::Bytes{0xFF, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00});
  put("mirror_ticket_line", "plain", std::string(64, 'a') + "\n");
  put("mirror_ticket_line", "spaced", "  " + std::string(64, 'F') + " \r\n");
}

// The bridge's wire functions: the function id's byte, then an argument buffer as the UI codes it.
void bridge_wire() {
  auto le32 = [](uint32_t v) { return base::Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  auto text = [&](std::string_view t) {
    auto b = le32(static_cast<uint32_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  const base::Bytes handle = {1, 0, 0, 0, 0, 0, 0, 0};
  put("bridge_wire", "list-services", cat({base::Bytes{49}, handle}));
  put("bridge_wire", "decide-pairing", cat({base::Bytes{22}, handle, text("4f0e9a4c-2a31-4b8e-9d0c-3a1b2c3d4e5f"), le32(0), le32(2), le32(0), le32(18)}));
  put("bridge_wire", "start-probe", cat({base::Bytes{100}, handle, le32(10), le32(4), base::Bytes{1}, le32(0), text("+77")}));
  put("bridge_wire", "device-power", cat({base::Bytes{90}, handle, base::Bytes{1}, le32(50), base::Bytes{0, 1, 1}}));
  put("bridge_wire", "offer-file", cat({base::Bytes{65}, handle, text("/tmp/a"), le32(1), text("kvdev1")}));
  put("bridge_wire", "open-terminal", cat({base::Bytes{67}, handle, text("100.64.0.1"), base::Bytes{22, 0}, text("me"),
                                            base::Bytes{80, 0, 24, 0, 0, 1}, text("SHA256:x"), text("9")}));
}

// Event JSON texts as the daemon writes them (for the reader and the bridge's intake): one per family, with the value forms (UUIDs,
// device ids, byte strings, nested views, optional values present and null).
void event_json_seeds() {
  protocol::DeviceId device{0x12, 0x20};
  for (int i = 2; i < 34; ++i) device[i] = static_cast<uint8_t>(i * 7);
  const std::string d = "\"" + protocol::device_id_text(device) + "\"";
  const std::string u = "\"00112233-4455-6677-8899-aabbccddeeff\"";
  std::string nonce = "[255";
  for (int i = 1; i < 32; ++i) nonce += "," + std::to_string(i);
  nonce += "]";
  const std::string summary = "{\"contact_id\":" + u + ",\"device_id\":" + d +
                              ",\"device_label\":\"Desk\",\"device_platform\":\"Android\",\"paired_at_ms\":5,"
                              "\"inbound_capabilities\":[\"message\",\"microphone\"],\"outbound_capabilities\":[]}";
  const std::pair<const char*, std::string> texts[] = {
      {"ready", "{\"event\":\"ready\"}"},
      {"lifecycle", "{\"event\":\"lifecycle_changed\",\"state\":\"vault_locked\"}"},
      {"services", "{\"event\":\"services_snapshot\",\"services\":[{\"service\":\"mirror\",\"enabled\":true,"
                   "\"status\":{\"status\":\"restarting\",\"attempt\":3}}]}"},
      {"progress", "{\"event\":\"file_transfer_progress\",\"transfer_id\":" + u +
                       ",\"transferred_bytes\":1,\"total_bytes\":2,\"bytes_per_second\":null,\"eta\":{\"seconds\":90}}"},
      {"unlock-sign", "{\"event\":\"unlock_sign_requested\",\"peer_device_id\":" + d + ",\"nonce\":" + nonce +
                          ",\"statement\":[0,255],\"nearby_tag\":[1,2,3,4,5,6,7,8]}"},
      {"mirror", "{\"event\":\"mirror_changed\",\"view\":{\"state\":{\"state\":\"stopped\",\"reason\":\"locked\"},"
                 "\"role\":\"shown\",\"peer_device_id\":" + d + ",\"session_id\":" + u +
                     ",\"wants_control\":true,\"control\":false,\"input\":{\"locked\":true,\"typing\":false},"
                     "\"stats\":{\"frames\":1,\"fps\":2,\"kbps\":3,\"width\":4,\"height\":5,\"dropped\":6,\"lag_ms\":7}}}"},
      {"hotspot", "{\"event\":\"hotspot_changed\",\"view\":{\"links\":[{\"peer_device_id\":" + d +
                      ",\"role\":\"lender\",\"network_name\":\"Net\",\"state\":{\"state\":\"asking\",\"since_ms\":12},"
                      "\"bytes\":3}],\"connectivity\":\"portal\",\"announcing\":true,\"bluetooth_unavailable\":false}}"},
      {"reachability", "{\"event\":\"reachability_snapshot\",\"local_on_tailnet\":true,\"peers\":[{\"device_id\":" + d +
                           ",\"reach\":\"Direct\",\"presence\":{\"origin_device_id\":" + d +
                           ",\"state\":\"Active\",\"battery_percent\":80,\"charging\":true,\"metered\":null,"
                           "\"updated_at_ms\":11},\"reachable_at\":{\"address\":\"2001:db8::1\",\"port\":45817}}]}"},
      {"trusted", "{\"event\":\"trusted_devices_snapshot\",\"devices\":[" + summary + "]}"},
      {"sas", "{\"event\":\"pairing_sas_ready\",\"session_id\":" + u +
                  ",\"display\":{\"words\":[\"apple\",\"brave\",\"cedar\",\"delta\",\"ember\",\"frost\"],"
                  "\"decimal\":\"0123456789\"}}"},
      {"direct-message", "{\"event\":\"direct_message_changed\",\"message\":{\"message\":{\"id\":" + u +
                             ",\"conversation_id\":" + u + ",\"sender\":" + d +
                             ",\"created_at_ms\":9,\"body\":\"hi\"},\"direction\":\"inbound\","
                             "\"delivery_state\":{\"failed\":\"no_route\"}}}"},
      {"hotspot-keys", "{\"event\":\"hotspot_announce_keys\",\"keys\":[{\"peer_device_id\":" + d +
                           ",\"peer_label\":null,\"key\":\"" + std::string(64, 'a') + "\"}]}"},
  };
  for (const auto& [name, text] : texts) {
    put("event_json_read", name, base::as_bytes(text));
    put("bridge_intake", name, base::as_bytes(text));
  }
}

}  // namespace

void coding_term_seeds() {
  using namespace korvane::coding;
  // The opener choice, the read size, then records back to back.
  auto stream = [](uint8_t side, uint8_t piece, TermDirection direction, const std::vector<WireMessage>& messages,
                   bool repeat_last) {
    auto sealer = term_record::derive_state(coding_term_fuzz::stream_key(1), direction).value();
    std::string out{static_cast<char>(side), static_cast<char>(piece)};
    std::string last;
    for (const auto& m : messages) out += last = term_record::seal(sealer, m).value();
    if (repeat_last) out += last;
    return out;
  };
  const std::vector<WireMessage> to_laptop = {Resume{0}, Input{Lease{1, 2}, 1, Prompt{"hello"}},
                                              Input{Lease{1, 2}, 2, Keys{{27, 91, 65}}}, Input{Lease{1, 2}, 3, Cancel{1}}};
  const std::vector<WireMessage> to_phone = {Output{0, "$ make\r\n"}, Snapshot{7, "screen"}, Ack{Lease{1, 2}, 1, AckOutcome::held},
                                             Event{event::Held{{1}}}, Event{event::NeedsYou{"approve?"}}, Exit{0}};
  put("coding_term_open", "hosting", stream(0, 255, TermDirection::to_laptop, to_laptop, false));
  put("coding_term_open", "hosting-small-reads", stream(2, 6, TermDirection::to_laptop, to_laptop, false));
  put("coding_term_open", "viewing", stream(1, 255, TermDirection::to_phone, to_phone, false));
  put("coding_term_open", "viewing-repeated", stream(1, 40, TermDirection::to_phone, to_phone, true));
}

void audio_seeds() {
  const auto key = audio_fuzz::key();
  // The receive loop's input: the choice of receiver, then frames back to back.
  auto stream = [&](uint8_t receiver, size_t payload, int frames, uint64_t first_sequence) {
    audio::AudioFrameSealer sealer(key, audio_fuzz::kFrameSalt);
    sealer.next_sequence = first_sequence;
    base::Bytes out{receiver};
    for (int i = 0; i < frames; ++i) {
      base::Bytes pcm(payload);
      for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<uint8_t>((k * 31 + i) & 0xFF);
      auto frame = audio::seal_frame(sealer, static_cast<uint64_t>(i) * 10'000, pcm).value();
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  };
  put("audio_frame_open", "microphone", stream(0, 960, 4, 0));
  put("audio_frame_open", "speaker", stream(1, 1920, 3, 100));
  put("audio_frame_open", "speaker-short", stream(1, 4, 2, 7));
  auto replayed = stream(0, 960, 2, 5);
  auto again = stream(0, 960, 1, 5);
  replayed.insert(replayed.end(), again.begin() + 1, again.end());
  put("audio_frame_open", "replayed", replayed);

  // The heartbeat reader's input: the spacing in ms, then heartbeats.
  auto heartbeats = [&](uint8_t spacing, int count) {
    audio::HeartbeatSealer sealer(key, audio_fuzz::kHeartbeatSalt);
    base::Bytes out{spacing};
    for (int i = 0; i < count; ++i) {
      auto frame = audio::seal_heartbeat(sealer, static_cast<uint32_t>(i * 50), static_cast<uint16_t>(40 + i)).value();
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  };
  put("audio_heartbeat_open", "every-500ms", heartbeats(250, 4));
  put("audio_heartbeat_open", "too-fast", heartbeats(1, 12));
}

void webcam_seeds() {
  const auto key = webcam_fuzz::key();
  // Access units: a key frame with both parameter sets, a delta frame, an IDR slice alone.
  const base::Bytes key_unit{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01,
                             0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
  const base::Bytes delta_unit{0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 0x9A, 0x24, 0x6C, 0x41};
  const base::Bytes bare_idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  // The viewer's input: the time between frames, the sink's answers, then frames back to back
  // ('k' key frame, 'd' delta, 'i' IDR without parameter sets, 'r' the last sequence again).
  auto stream = [&](uint8_t spacing, uint8_t sink, const std::string& units) {
    video::FrameSealer sealer(key, webcam_fuzz::kFrameSalt);
    base::Bytes out{spacing, sink};
    uint64_t ts = 0;
    for (char c : units) {
      if (c == 'r') sealer.next_sequence -= 1;
      video::FrameFlags flags;
      flags.key_frame = c == 'k';
      flags.extra_bit4 = true;
      flags.rotation = 1;
      const base::Bytes& unit = c == 'k' ? key_unit : c == 'i' ? bare_idr : delta_unit;
      auto frame = video::seal_frame(sealer, ts += 33'333, flags, unit).value();
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  };
  put("webcam_frame_open", "key-then-deltas", stream(33, 0xFF, "kdddkdd"));
  put("webcam_frame_open", "deltas-first", stream(33, 0xFF, "ddidkd"));
  put("webcam_frame_open", "sink-drops", stream(33, 0xF1, "kddkdd"));
  put("webcam_frame_open", "sink-fails", stream(33, 0x2F, "kddd"));
  put("webcam_frame_open", "replayed", stream(33, 0xFF, "kdrd"));
  put("webcam_frame_open", "burst", stream(0, 0xFF, "k" + std::string(455, 'd')));
  auto bad = stream(33, 0xFF, "kd");
  const auto header = video::frame_header_bytes({0, 9, 0, 1'048'593});
  bad.insert(bad.end(), header.begin(), header.end());
  put("webcam_frame_open", "too-long", bad);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "fuzz_seeds: usage: fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  root = argv[1];
  bridge_wire();
  event_json_seeds();
  text_codecs();
  blake3();
  ecdsa();
  certificates();
  keys_and_addresses();
  multistream();
  relay_and_dcutr();
  yamux();
  noise_handshake();
  mdns();
  protocol_messages();
  peer_body_seeds();
  command_seeds();
  coding_tools();
  local_ipc_frames();
  mirror_seeds();
  audio_seeds();
  coding_term_seeds();
  webcam_seeds();
  return 0;
}
