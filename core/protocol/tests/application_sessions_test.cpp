// Session content: header and step rules, fixed offer formats, caps and the missing step.
#include "application_coder.hpp"

#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using namespace test::content;

int enc_err(const ApplicationContent& c) {
  auto r = encode_content(c);
  return r ? -1 : int(r.error());
}

// A session lock header in canonical order, with an optional step.
Raw lock_body(const Raw* step, uint32_t step_field = 10, size_t id_size = 16, uint64_t life = 30000) {
  auto l = session_lock();
  Raw b;
  b.bytes(1, base::Bytes(id_size, 1)).bytes(2, l.conversation_id).text(3, text(l.origin_device_id)).varint(4, kT)
      .varint(5, kT + life).bytes(6, l.operation_id);
  if (step) b.msg(step_field, *step);
  return b;
}

TEST(SessionContent, EmptyStepsAndGoldenLayout) {
  // A step without fields is its key and a zero length after the header.
  base::Bytes bytes = *encode_content(session_lock());
  EXPECT_EQ(base::hex_encode(bytes).substr(base::hex_encode(bytes).size() - 4), "5200");
  EXPECT_EQ(base::hex_encode(bytes).substr(0, 4), "f201");
  EXPECT_EQ(bytes, base::Bytes(Raw().msg(30, [] {
              auto l = session_lock();
              return Raw().bytes(1, l.record_id).bytes(2, l.conversation_id).text(3, text(l.origin_device_id))
                  .varint(4, kT).varint(5, kT + 30000).bytes(6, l.operation_id).msg(10, Raw());
            }())));
  // A stop at reason 0 is an empty stop step, field 13.
  std::string stop = base::hex_encode(*encode_content(microphone(MicrophoneStop{})));
  EXPECT_EQ(stop.substr(stop.size() - 4), "6a00");
  // The offer format is the encoder's own.
  std::string reading = test::protoc_decode("ApplicationContentV1", *encode_content(microphone()));
  for (const char* want : {"encoding: 1", "sample_rate_hz: 48000", "channels: 1", "frame_ms: 10"})
    EXPECT_NE(reading.find(want), std::string::npos) << want;
}

TEST(SessionContent, MissingStepAndHeader) {
  Raw empty;
  struct Row {
    const char* name;
    base::Bytes input;
    int want;
  } rows[] = {
      {"no step", Raw().msg(30, lock_body(nullptr)), int(E::UnsupportedContent)},
      {"no step, bad times", Raw().msg(30, lock_body(nullptr, 10, 16, 5)), int(E::UnsupportedContent)},
      {"no step, 15-byte id", Raw().msg(30, lock_body(nullptr, 10, 15)), int(E::InvalidContent)},
      {"request", Raw().msg(30, lock_body(&empty)), -1},
      {"30001 ms", Raw().msg(30, lock_body(&empty, 10, 16, 30001)), int(E::InvalidContent)},
      {"step of a number past the oneof", Raw().msg(30, lock_body(&empty, 13)), int(E::Malformed)},
      {"two steps", Raw().msg(30, Raw(lock_body(&empty)).msg(11, Raw())), int(E::Malformed)},
      {"step field as a varint", Raw().msg(30, Raw(lock_body(nullptr)).varint(10, 0)), int(E::Malformed)},
  };
  for (const auto& r : rows) EXPECT_EQ(err(decode_content(r.input)), r.want) << r.name;
}

TEST(SessionContent, StepCodes) {
  auto lock_outcome = [](uint64_t code) {
    Raw st;
    if (code) st.varint(1, code);
    auto got = decode_content(base::Bytes(Raw().msg(30, lock_body(&st, 11))));
    EXPECT_TRUE(got.has_value()) << code;
    return got ? std::get<protocol::SessionLockResult>(std::get<protocol::SessionLock>(*got).step).outcome
               : protocol::SessionLockOutcome::locked;
  };
  using O = protocol::SessionLockOutcome;
  EXPECT_EQ(lock_outcome(1), O::locked);
  EXPECT_EQ(lock_outcome(5), O::rate_limited);
  EXPECT_EQ(lock_outcome(0), O::unavailable);
  EXPECT_EQ(lock_outcome(6), O::unavailable);

  auto mic_body = [](const Raw& step, uint32_t field) {
    auto m = microphone();
    return base::Bytes(Raw().msg(32, Raw().bytes(1, m.record_id).bytes(2, m.conversation_id).bytes(3, m.session_id)
                                         .text(4, text(m.origin_device_id)).varint(5, kT).varint(6, kT + 30000)
                                         .msg(field, step)));
  };
  auto offer = [](uint64_t channels, uint64_t rate) {
    auto o = mic_offer();
    return Raw().varint(1, 1).varint(2, rate).varint(3, channels).varint(4, 10).bytes(5, o.key).bytes(6, o.media_salt)
        .bytes(7, o.feedback_salt);
  };
  EXPECT_EQ(err(decode_content(mic_body(offer(1, 48000), 11))), -1);
  EXPECT_EQ(err(decode_content(mic_body(offer(2, 48000), 11))), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(mic_body(offer(1, 44100), 11))), int(E::InvalidContent));
  auto answer = decode_content(mic_body(Raw().varint(1, 1).varint(2, 42), 12));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<protocol::MicrophoneAnswer>(std::get<protocol::MicrophoneSession>(*answer).step).reason,
            protocol::MicrophoneStopReason::unspecified);

  auto ack = [](uint64_t code) {
    auto h = hotspot();
    Raw b;
    b.bytes(1, h.record_id).bytes(2, h.conversation_id).text(3, text(h.origin_device_id)).varint(4, kT)
        .varint(5, kT + 30000).msg(13, code ? Raw().varint(1, code) : Raw());
    auto got = decode_content(base::Bytes(Raw().msg(28, b)));
    EXPECT_TRUE(got.has_value()) << code;
    return got ? std::get<protocol::HotspotAck>(std::get<protocol::Hotspot>(*got).step).outcome : 99;
  };
  EXPECT_EQ(ack(5), 5);
  EXPECT_EQ(ack(6), 0);
  EXPECT_EQ(ack(UINT64_MAX), 0);  // -1
}

TEST(SessionContent, EncoderRules) {
  using Make = std::function<ApplicationContent()>;
  struct Row {
    const char* name;
    Make make;
    int want;
  } rows[] = {
      {"hotspot 30001 ms", [] { auto h = hotspot(); h.expires_at_ms += 1; return ApplicationContent(h); }, int(E::InvalidContent)},
      {"hotspot zero link key", [] { return ApplicationContent(hotspot(HotspotLink{})); }, int(E::InvalidContent)},
      {"hotspot zero record", [] { auto h = hotspot(HotspotOnline{}); h.record_id = {}; return ApplicationContent(h); },
       int(E::InvalidContent)},
      {"hotspot at 0", [] { auto h = hotspot(HotspotOnline{}); h.created_at_ms = 0; h.expires_at_ms = 30000; return ApplicationContent(h); },
       int(E::InvalidContent)},
      {"lock at 0", [] { auto l = session_lock(); l.created_at_ms = 0; l.expires_at_ms = 30000; return ApplicationContent(l); },
       int(E::InvalidContent)},
      {"lock at 2^63 - 30000",
       [] { auto l = session_lock(); l.created_at_ms = (1ull << 63) - 30000; l.expires_at_ms = 1ull << 63; return ApplicationContent(l); },
       int(E::InvalidContent)},
      {"lock at 2^63 - 30001",
       [] { auto l = session_lock(); l.created_at_ms = (1ull << 63) - 30001; l.expires_at_ms = (1ull << 63) - 1; return ApplicationContent(l); },
       -1},
      {"lock zero operation", [] { auto l = session_lock(); l.operation_id = {}; return ApplicationContent(l); }, int(E::InvalidContent)},
      {"mic equal salts", [] { auto o = mic_offer(); o.feedback_salt = o.media_salt; return ApplicationContent(microphone(o)); },
       int(E::InvalidContent)},
      {"mic zero key", [] { auto o = mic_offer(); o.key = {}; return ApplicationContent(microphone(o)); }, int(E::InvalidContent)},
      {"mic pause ignores salts", [] { return ApplicationContent(microphone(MicrophonePause{})); }, -1},
  };
  for (const auto& r : rows) EXPECT_EQ(enc_err(r.make()), r.want) << r.name;
}

TEST(SessionContent, CapsAtTheBoundary) {
  // Pad the origin text (canonical, though not a device) to reach the cap exactly.
  auto lock_of = [](size_t total) {
    auto l = session_lock();
    Raw head;
    head.bytes(1, l.record_id).bytes(2, l.conversation_id);
    size_t rest = total - 4 - head.b.size() - 3;  // arm key and length (two bytes each), origin key (one) and length (two)
    return base::Bytes(Raw().msg(30, Raw(head).text(3, std::string(rest, 'o'))));
  };
  base::Bytes at = lock_of(256), over = lock_of(257);
  ASSERT_EQ(at.size(), 256u);
  ASSERT_EQ(over.size(), 257u);
  EXPECT_EQ(err(decode_content(at)), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(over)), int(E::TooLarge));
}

TEST(MediaSessionContent, MirrorAndWebcamRules) {
  using Make = std::function<ApplicationContent()>;
  auto mo = [](auto f) {
    auto o = mirror_offer();
    f(o);
    return ApplicationContent(mirror(o));
  };
  auto wo = [](auto f) {
    auto o = webcam_offer();
    f(o);
    return ApplicationContent(webcam(o));
  };
  struct Row {
    const char* name;
    Make make;
    bool ok;
  } rows[] = {
      {"mirror request side 1", [] { return ApplicationContent(mirror(MirrorRequest{1, 30, false})); }, false},
      {"mirror request side 4097", [] { return ApplicationContent(mirror(MirrorRequest{4097, 30, false})); }, false},
      {"mirror request 121 fps", [] { return ApplicationContent(mirror(MirrorRequest{2, 121, false})); }, false},
      {"mirror request 0 fps", [] { return ApplicationContent(mirror(MirrorRequest{2, 0, false})); }, false},
      {"mirror offer odd width", [&] { return mo([](MirrorOffer& o) { o.width = 1919; }); }, false},
      {"mirror offer 4096 high", [&] { return mo([](MirrorOffer& o) { o.height = 4096; }); }, true},
      {"mirror offer zero key", [&] { return mo([](MirrorOffer& o) { o.key = {}; }); }, false},
      {"mirror offer input = status salt", [&] { return mo([](MirrorOffer& o) { o.status_salt = o.input_salt; }); }, false},
      {"mirror offer media = status salt", [&] { return mo([](MirrorOffer& o) { o.status_salt = o.media_salt; }); }, false},
      {"mirror 29999 ms", [] { auto m = mirror(MirrorStop{}); m.expires_at_ms -= 1; return ApplicationContent(m); }, false},
      {"mirror 30001 ms", [] { auto m = mirror(MirrorStop{}); m.expires_at_ms += 1; return ApplicationContent(m); }, false},
      {"mirror zero session", [] { auto m = mirror(MirrorStop{}); m.session_id = {}; return ApplicationContent(m); }, false},
      {"webcam request 1921 wide", [] { return ApplicationContent(webcam(WebcamRequest{WebcamFacing::back, 1921, 1, 1})); }, false},
      {"webcam request 61 fps", [] { return ApplicationContent(webcam(WebcamRequest{WebcamFacing::back, 1, 1, 61})); }, false},
      {"webcam request 1x1", [] { return ApplicationContent(webcam(WebcamRequest{WebcamFacing::back, 1, 1, 1})); }, true},
      {"webcam offer 1081 high", [&] { return wo([](WebcamOffer& o) { o.height = 1081; }); }, false},
      {"webcam offer equal salts", [&] { return wo([](WebcamOffer& o) { o.feedback_salt = o.media_salt; }); }, false},
      {"webcam at 0", [] { auto w = webcam(WebcamStop{}); w.created_at_ms = 0; w.expires_at_ms = 30000; return ApplicationContent(w); }, false},
  };
  for (const auto& r : rows) EXPECT_EQ(enc_err(r.make()), r.ok ? -1 : int(E::InvalidContent)) << r.name;

  // On the wire: codec 1 only, facing 1 or 2, reasons past the enumeration read as unspecified.
  auto webcam_with = [](const Raw& step, uint32_t field) {
    auto w = webcam();
    return base::Bytes(Raw().msg(26, Raw().bytes(1, w.record_id).bytes(2, w.conversation_id).bytes(3, w.session_id)
                                         .text(4, text(w.origin_device_id)).varint(5, kT).varint(6, kT + 30000)
                                         .msg(field, step)));
  };
  EXPECT_EQ(err(decode_content(webcam_with(Raw().varint(1, 0).varint(2, 1).varint(3, 1).varint(4, 1), 10))), int(E::Malformed));
  EXPECT_EQ(err(decode_content(webcam_with(Raw().varint(2, 1).varint(3, 1).varint(4, 1), 10))), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(webcam_with(Raw().varint(1, 3).varint(2, 1).varint(3, 1).varint(4, 1), 10))),
            int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(webcam_with(Raw().varint(1, 2), 14))), -1);
  auto o = webcam_offer();
  auto offer_raw = [&](uint64_t codec) {
    return Raw().varint(1, codec).varint(2, o.width).varint(3, o.height).varint(4, o.fps).varint(5, 2).bytes(6, o.key)
        .bytes(7, o.media_salt).bytes(8, o.feedback_salt);
  };
  EXPECT_EQ(err(decode_content(webcam_with(offer_raw(1), 11))), -1);
  EXPECT_EQ(err(decode_content(webcam_with(offer_raw(2), 11))), int(E::InvalidContent));
  auto stop = decode_content(webcam_with(Raw().varint(1, 15), 13));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(std::get<protocol::WebcamStop>(std::get<protocol::WebcamSession>(*stop).step).reason,
            protocol::WebcamStopReason::unspecified);
  EXPECT_EQ(err(decode_content(webcam_with(Raw(), 15))), int(E::Malformed));  // past the oneof
}

TEST(UnlockContent, Rules) {
  using Make = std::function<ApplicationContent()>;
  struct Row {
    const char* name;
    Make make;
    bool ok;
  } rows[] = {
      {"key of 90", [] { return ApplicationContent(unlock(UnlockEnrol{base::Bytes(90, 1), base::Bytes(8, 1)})); }, false},
      {"proof of 7", [] { return ApplicationContent(unlock(UnlockEnrol{base::Bytes(91, 1), base::Bytes(7, 1)})); }, false},
      {"proof of 73", [] { return ApplicationContent(unlock(UnlockEnrol{base::Bytes(91, 1), base::Bytes(73, 1)})); }, false},
      {"challenge until creation", [] { return ApplicationContent(unlock(UnlockChallenge{digest(1), kT, false})); }, false},
      {"challenge 60001 ms", [] { return ApplicationContent(unlock(UnlockChallenge{digest(1), kT + 60001, false})); }, false},
      {"challenge 1 ms", [] { return ApplicationContent(unlock(UnlockChallenge{digest(1), kT + 1, false})); }, true},
      {"challenge zero nonce", [] { return ApplicationContent(unlock(UnlockChallenge{{}, kT + 1, false})); }, false},
      {"approve zero nonce", [] { return ApplicationContent(unlock(UnlockApprove{{}, base::Bytes(8, 1)})); }, false},
      {"approve signature of 7", [] { return ApplicationContent(unlock(UnlockApprove{digest(1), base::Bytes(7, 1)})); }, false},
      {"zero operation", [] { auto u = unlock(UnlockRequest{}); u.operation_id = {}; return ApplicationContent(u); }, false},
      {"30001 ms", [] { auto u = unlock(UnlockRequest{}); u.expires_at_ms += 1; return ApplicationContent(u); }, false},
  };
  for (const auto& r : rows) EXPECT_EQ(enc_err(r.make()), r.ok ? -1 : int(E::InvalidContent)) << r.name;

  auto u = unlock();
  auto with_step = [&](const Raw& step, uint32_t field) {
    return base::Bytes(Raw().msg(29, Raw().bytes(1, u.record_id).bytes(2, u.conversation_id).text(3, text(u.origin_device_id))
                                         .varint(4, kT).varint(5, kT + 30000).bytes(6, u.operation_id).msg(field, step)));
  };
  struct Wire {
    const char* name;
    base::Bytes input;
    int want;
  } wire[] = {
      {"result 9", with_step(Raw().varint(1, 9), 16), -1},
      {"result 10", with_step(Raw().varint(1, 10), 16), int(E::UnsupportedContent)},
      {"result 0", with_step(Raw(), 16), int(E::UnsupportedContent)},
      {"enrolled 5", with_step(Raw().varint(1, 5), 11), int(E::UnsupportedContent)},
      {"enrolled 4", with_step(Raw().varint(1, 4), 11), -1},
      {"challenge nonce of 31", with_step(Raw().bytes(1, base::Bytes(31, 1)).varint(2, kT + 5), 14), int(E::InvalidContent)},
      {"forget", with_step(Raw(), 17), -1},
  };
  for (const auto& r : wire) EXPECT_EQ(err(decode_content(r.input)), r.want) << r.name;
  // The 512-byte cap holds before the enrolment rules.
  auto enrol_of = [&](size_t proof) { return with_step(Raw().bytes(1, base::Bytes(91, 1)).bytes(2, base::Bytes(proof, 1)), 10); };
  size_t proof = 200;
  while (enrol_of(proof).size() < 512) ++proof;
  ASSERT_EQ(enrol_of(proof).size(), 512u);
  ASSERT_EQ(enrol_of(proof + 1).size(), 513u);
  EXPECT_EQ(err(decode_content(enrol_of(proof))), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(enrol_of(proof + 1))), int(E::TooLarge));
}

TEST(AudioContent, BluetoothRules) {
  struct Addr {
    const char* text;
    bool ok;
  } addrs[] = {{"00:1A:7D:DA:71:13", true}, {"00:1a:7D:DA:71:13", false}, {"00:1A:7D:DA:71", false},
               {"00-1A-7D-DA-71-13", false}, {"00:1A:7D:DA:71:1G", false}};
  for (const auto& a : addrs) EXPECT_EQ(protocol::is_bluetooth_address(a.text), a.ok) << a.text;

  using Make = std::function<ApplicationContent()>;
  struct Row {
    const char* name;
    Make make;
    bool ok;
  } rows[] = {
      {"zero offer key", [] { return ApplicationContent(audio(AudioOffer{})); }, false},
      {"window closing at creation", [] { return ApplicationContent(audio(BluetoothWindowOpen{"00:1A:7D:DA:71:13", kT})); }, false},
      {"window of 120001 ms", [] { return ApplicationContent(audio(BluetoothWindowOpen{"00:1A:7D:DA:71:13", kT + 120001})); }, false},
      {"window lower-case address", [] { return ApplicationContent(audio(BluetoothWindowOpen{"00:1a:7d:da:71:13", kT + 1})); }, false},
      {"passkey 1000000", [] { return ApplicationContent(audio(BluetoothPasskey{1000000})); }, false},
      {"31000 ms", [] { auto a = audio(BluetoothRequest{}); a.expires_at_ms += 1000; return ApplicationContent(a); }, false},
  };
  for (const auto& r : rows) EXPECT_EQ(enc_err(r.make()), r.ok ? -1 : int(E::InvalidContent)) << r.name;

  auto a = audio();
  auto with_step = [&](const Raw& step, uint32_t field) {
    return base::Bytes(Raw().msg(25, Raw().bytes(1, a.record_id).bytes(2, a.conversation_id).bytes(3, a.session_id)
                                         .text(4, text(a.origin_device_id)).varint(5, kT).varint(6, kT + 30000)
                                         .msg(field, step)));
  };
  auto offer = [&](uint64_t rate, uint64_t channels) {
    return Raw().varint(1, 1).varint(2, rate).varint(3, channels).varint(4, 10).bytes(5, digest(1)).bytes(6, base::Bytes(4, 2));
  };
  struct Wire {
    const char* name;
    base::Bytes input;
    int want;
  } wire[] = {
      {"offer", with_step(offer(48000, 2), 10), -1},
      {"offer at 44100 Hz", with_step(offer(44100, 2), 10), int(E::InvalidContent)},
      {"offer in mono", with_step(offer(48000, 1), 10), int(E::InvalidContent)},
      {"answer reason 42", with_step(Raw().varint(1, 1).varint(2, 42), 11), -1},
      {"state 0", with_step(Raw(), 17), int(E::InvalidContent)},
      {"state 6", with_step(Raw().varint(1, 6), 17), int(E::InvalidContent)},
      {"state 5", with_step(Raw().varint(1, 5), 17), -1},
  };
  for (const auto& r : wire) EXPECT_EQ(err(decode_content(r.input)), r.want) << r.name;
  auto answer = decode_content(wire[3].input);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<protocol::AudioAnswer>(std::get<protocol::AudioSession>(*answer).step).reason,
            protocol::SpeakerStopReason::unspecified);
}

protocol::MlsKeyPackageRefresh refresh(const test::Identity& who) {
  protocol::MlsKeyPackageRefresh r;
  r.refresh_id = id16(60);
  r.conversation_id = id16(61);
  r.binding = test::make_binding(who);
  r.created_at_ms = test::kIssued + 1000;
  r.expires_at_ms = r.created_at_ms + 604800000;
  return r;
}

TEST(RefreshContent, RoundTripAndRules) {
  auto who = test::make_identity(9);
  auto r = refresh(who);
  auto bytes = encode_content(r);
  ASSERT_TRUE(bytes.has_value()) << int(bytes.error());
  auto back = decode_content(*bytes);
  ASSERT_TRUE(back.has_value()) << int(back.error());
  EXPECT_TRUE(std::get<protocol::MlsKeyPackageRefresh>(*back) == r);
  std::string reading = test::protoc_decode("ApplicationContentV1", *bytes);
  EXPECT_EQ(reading.rfind("mls_key_package_refresh {", 0), 0u);
  EXPECT_EQ(test::protoc_encode("ApplicationContentV1", reading), *bytes);

  using Edit = std::function<void(protocol::MlsKeyPackageRefresh&)>;
  struct Row {
    const char* name;
    Edit edit;
    int want;
  } rows[] = {
      {"expiry at creation", [](auto& x) { x.expires_at_ms = x.created_at_ms; }, -1},
      {"one ms past 7 days", [](auto& x) { x.expires_at_ms += 1; }, int(E::InvalidContent)},
      {"zero refresh id", [](auto& x) { x.refresh_id = {}; }, int(E::InvalidContent)},
      {"zero conversation", [](auto& x) { x.conversation_id = {}; }, int(E::InvalidContent)},
      {"binding issued 300001 ms later",
       [](auto& x) { x.created_at_ms = x.binding.issued_at_ms - 300001; x.expires_at_ms = x.created_at_ms; },
       int(E::InvalidContent)},
      {"binding issued 300000 ms later",
       [](auto& x) { x.created_at_ms = x.binding.issued_at_ms - 300000; x.expires_at_ms = x.created_at_ms; }, -1},
      {"binding expired at creation",
       [](auto& x) { x.created_at_ms = x.binding.expires_at_ms; x.expires_at_ms = x.created_at_ms; }, int(E::InvalidContent)},
      {"binding whose key package hash differs", [](auto& x) { x.binding.key_package_hash[0] ^= 1; }, int(E::InvalidContent)},
  };
  for (const auto& row : rows) {
    auto x = refresh(who);
    row.edit(x);
    EXPECT_EQ(enc_err(x), row.want) << row.name;
  }
  // The decoder applies the same time rules and decodes the binding strictly.
  auto body = [&](base::Bytes binding, uint64_t life) {
    return base::Bytes(Raw().msg(23, Raw().bytes(1, r.refresh_id).bytes(2, r.conversation_id).bytes(3, binding)
                                         .varint(4, r.created_at_ms).varint(5, r.created_at_ms + life)));
  };
  base::Bytes binding = *mls_bootstrap_wire::encode_binding(r.binding, true);
  EXPECT_EQ(err(decode_content(body(binding, 604800000))), -1);
  EXPECT_EQ(err(decode_content(body(binding, 604800001))), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(body(base::Bytes(binding.begin(), binding.end() - 1), 0))), int(E::InvalidContent));
  // The cap of 12544 bytes holds before the binding is looked at.
  base::Bytes at = body(base::Bytes(12544 - 64, 0), 0);
  size_t pad = 12544 - at.size();
  at = body(base::Bytes(12544 - 64 + pad, 0), 0);
  ASSERT_EQ(at.size(), 12544u);
  EXPECT_EQ(err(decode_content(at)), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(body(base::Bytes(12544 - 64 + pad + 1, 0), 0))), int(E::TooLarge));
}

}  // namespace
}  // namespace korvane
