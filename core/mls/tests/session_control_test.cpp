// Session-control steps: each family's rules before sealing, unlock steps kept out of the outbox,
// and the inbound checks (route class, foreign content, identifiers against the envelope, the
// five-minute grace after expiry), duplicates and the drop mask.
#include <korvane/mls/session_control.hpp>

#include "harness.hpp"

#include <korvane/protocol/device_id.hpp>

namespace korvane::mls_testing {
namespace {

using mls_service::Failure;
using mls_service::SessionStep;
using protocol::DeviceId;
namespace sc = mls_service::session_control;

// A step of one family with its header filled: ids from `id`, valid for `lifetime` from `created`.
template <class S, class Step>
S step(Step inner, const DeviceId& sender, uint64_t created, uint64_t lifetime = 30000, uint8_t id = 0x20,
       const base::Uuid& conversation = uuid(0x10)) {
  // With the default `id` of 0x20 the record id is filled with 0x20 and the session or operation
  // id with 0x21, so one step uses up two neighbouring values. Callers that build several steps in
  // one test have to space their ids by at least two to keep them apart.
  S s;
  s.record_id = uuid(id);
  s.conversation_id = conversation;
  // Families differ in which of these two ids they carry. The test depends on the template
  // parameter `S`, so a missing field just drops the line at compile time, and a family with
  // neither field still compiles.
  if constexpr (requires { s.session_id; }) s.session_id = uuid(uint8_t(id + 1));
  if constexpr (requires { s.operation_id; }) s.operation_id = uuid(uint8_t(id + 1));
  s.origin_device_id = sender;
  s.created_at_ms = created;
  // Expiry is relative to creation, so a lifetime is tested exactly: created at 1700000000000 with
  // 30000 gives 1700000030000. A family that needs another span, such as coding attention with
  // 600000, has to pass it, because the default is 30000.
  s.expires_at_ms = created + lifetime;
  s.step = std::move(inner);
  return s;
}

protocol::Digest32 key(uint8_t b) {
  protocol::Digest32 k;
  k.fill(b);
  return k;
}
// A webcam offer whose key is set and whose two salts differ, so a caller that changes one
// argument knows which rule decides the result. The sizes and rate are taken as given, even when
// they are out of range, because the case table needs such offers.
protocol::WebcamOffer webcam_offer(uint32_t w, uint32_t h, uint32_t fps, uint8_t key_byte = 7) {
  protocol::WebcamOffer o;
  o.width = w;
  o.height = h;
  o.fps = fps;
  o.key = key(key_byte);
  o.media_salt = {1, 1, 1, 1};
  o.feedback_salt = {2, 2, 2, 2};
  return o;
}
// The mirror counterpart carries four salts, one each for media, feedback, input and status, and
// they are pairwise different here. A test that wants a salt clash has to copy one over another
// afterwards, as `mirror_same` does with input and status.
protocol::MirrorOffer mirror_offer(uint32_t w, uint32_t h, uint32_t fps) {
  protocol::MirrorOffer o;
  o.width = w;
  o.height = h;
  o.fps = fps;
  o.key = key(9);
  o.media_salt = {1, 0, 0, 0};
  o.feedback_salt = {2, 0, 0, 0};
  o.input_salt = {3, 0, 0, 0};
  o.status_salt = {4, 0, 0, 0};
  return o;
}

// Calls the family check directly on built steps, with no device, store or worker running. Each
// row differs from an acceptable step in one respect, so a wrong answer points at a single rule.
TEST(MlsSessionControl, FamilyRulesBeforeSealing) {
  DeviceId me{};
  me[0] = 0x12;
  me[1] = 0x20;
  me[2] = 1;
  // A fixed time is enough because the check is handed the step alone: what counts is the distance
  // between creation and expiry and that creation is not 0. The session lock row created at 1
  // passes for the same reason.
  const uint64_t t = 1700000000000;
  using protocol::AudioSession, protocol::WebcamSession, protocol::MicrophoneSession, protocol::MirrorSession,
      protocol::Hotspot, protocol::SessionLock, protocol::Coding;
  // The offers below start from ordinary values and have one field spoiled after construction,
  // since the builders cannot produce equal salts. Nothing else in them is out of range, so the
  // salt comparison alone must reject them.
  auto same_salts = webcam_offer(640, 480, 30);
  same_salts.feedback_salt = same_salts.media_salt;
  auto mirror_same = mirror_offer(1080, 2400, 60);
  mirror_same.status_salt = mirror_same.input_salt;
  protocol::MicrophoneOffer mic_no_key;
  mic_no_key.media_salt = {1, 0, 0, 0};
  // Same step as the row "session lock created at 1", which passes, except that the operation id
  // is cleared afterwards. The pair shows that the missing id is the cause of the refusal and not
  // the early creation time.
  auto no_operation = step<SessionLock>(protocol::SessionLockRequest{}, me, 1);
  no_operation.operation_id = {};
  // Limits are probed from both sides where it matters: width 1920 passes and 1921 fails, 60 fps
  // passes and 61 fails, and a webcam stop must last exactly 30000 ms, so 29999 and 30001 both
  // fail. The bluetooth window is measured from the creation time, separately from the step's own
  // lifetime: `t + 120000` passes and `t + 120001` fails although both steps expire after 30000
  // ms. Keep such neighbours together when a limit changes.
  struct Case {
    const char* name;
    SessionStep step;
    bool passes;
  } cases[] = {
      {"webcam offer 1920x1080 at 60", step<WebcamSession>(webcam_offer(1920, 1080, 60), me, t), true},
      {"webcam offer 1921 wide", step<WebcamSession>(webcam_offer(1921, 1080, 60), me, t), false},
      {"webcam offer 1081 high", step<WebcamSession>(webcam_offer(1920, 1081, 60), me, t), false},
      {"webcam offer 0 fps", step<WebcamSession>(webcam_offer(640, 480, 0), me, t), false},
      {"webcam offer 61 fps", step<WebcamSession>(webcam_offer(640, 480, 61), me, t), false},
      {"webcam offer with equal salts", step<WebcamSession>(same_salts, me, t), false},
      {"webcam offer without key", step<WebcamSession>(webcam_offer(640, 480, 30, 0), me, t), false},
      {"webcam request without key",
       step<WebcamSession>(protocol::WebcamRequest{protocol::WebcamFacing::front, 640, 480, 30}, me, t), true},
      {"webcam stop, media fields zero", step<WebcamSession>(protocol::WebcamStop{}, me, t), true},
      {"webcam stop valid for 29999 ms", step<WebcamSession>(protocol::WebcamStop{}, me, t, 29999), false},
      {"webcam stop valid for 30001 ms", step<WebcamSession>(protocol::WebcamStop{}, me, t, 30001), false},
      {"webcam stop created at 0", step<WebcamSession>(protocol::WebcamStop{}, me, 0), false},
      {"mirror offer 1080x2400 at 60", step<MirrorSession>(mirror_offer(1080, 2400, 60), me, t), true},
      {"mirror offer 1081 wide", step<MirrorSession>(mirror_offer(1081, 2400, 60), me, t), false},
      {"mirror offer 4098 high", step<MirrorSession>(mirror_offer(1080, 4098, 60), me, t), false},
      {"mirror offer input salt = status salt", step<MirrorSession>(mirror_same, me, t), false},
      {"microphone offer without key", step<MicrophoneSession>(mic_no_key, me, t), false},
      {"microphone pause", step<MicrophoneSession>(protocol::MicrophonePause{true}, me, t), true},
      {"hotspot link without key", step<Hotspot>(protocol::HotspotLink{}, me, t), false},
      {"hotspot link", step<Hotspot>(protocol::HotspotLink{key(3)}, me, t), true},
      {"hotspot acknowledgement", step<Hotspot>(protocol::HotspotAck{1}, me, t), true},
      {"session lock created at 1", step<SessionLock>(protocol::SessionLockRequest{}, me, 1), true},
      {"session lock without operation id", no_operation, false},
      {"coding attention for 600000 ms",
       step<Coding>(protocol::CodingAttention{"s-1", "look", false}, me, t, 600000), true},
      {"coding attention for 30000 ms", step<Coding>(protocol::CodingAttention{"s-1", "look", false}, me, t), false},
      {"coding detach for 600000 ms", step<Coding>(protocol::CodingDetach{"s-1"}, me, t, 600000), false},
      {"coding detach", step<Coding>(protocol::CodingDetach{"s-1"}, me, t), true},
      {"bluetooth window for 120000 ms",
       step<AudioSession>(protocol::BluetoothWindowOpen{"AA:BB:CC:DD:EE:FF", t + 120000}, me, t), true},
      {"bluetooth window for 120001 ms",
       step<AudioSession>(protocol::BluetoothWindowOpen{"AA:BB:CC:DD:EE:FF", t + 120001}, me, t), false},
      {"audio offer without key", step<AudioSession>(protocol::AudioOffer{}, me, t), false},
  };
  // The row name is attached to the expectation because all rows share this one line. EXPECT_EQ
  // does not stop the loop, so one run reports every row that disagrees.
  for (const auto& c : cases) EXPECT_EQ(mls_service::step_passes_family_check(c.step), c.passes) << c.name;
}

// Seals any content into a session_control envelope of a's with the given route class, bypassing
// every check of the sending side, the way a peer that does not keep them would.
asio::awaitable<base::Bytes> forge(Pair& p, const protocol::ApplicationContent& content, wire::RouteClass route,
                                   uint8_t id) {
  // Conversation 0x10 is the one `establish` creates, and it is dereferenced below without a test,
  // so `establish` must have finished before `forge` is called. The lookup is done outside the
  // handler so that the handler only needs the sequence number.
  auto conversation = co_await p.a.conversation(uuid(0x10));
  int64_t now = wall_ms();
  // The handler is a coroutine that reads `content`, `id`, `now` and `p` through references. It is
  // kept in a named local and awaited in this function, so the closure and what it refers to stay
  // alive until the worker has finished with it.
  auto handler = [&, sequence = conversation->next_sender_sequence](
                     mls_service::Device& d) -> asio::awaitable<mls_worker::Result<base::Bytes>> {
    wire::EnvelopeV1 e;
    e.id = uuid(id);
    e.version = protocol::kCurrentVersion;
    e.sender = p.a.id;
    e.recipient = wire::Recipient::to_conversation(uuid(0x10));
    e.route_class = route;
    e.content_type = wire::ContentType::session_control;
    e.created_at_ms = uint64_t(now);
    e.expires_at_ms = uint64_t(now + 30000);
    e.replay.nonce = uuid(uint8_t(id + 1));
    // Adds an offset to the stored next sequence so that envelopes forged with different ids never
    // share a number, even if the stored value has not moved: id 0x40 gives next + 164 and id 0x42
    // gives next + 166.
    e.replay.sequence = uint64_t(sequence) + 100 + id;
    auto plaintext = application_wire::encode_content(content);
    // The associated data is computed from the header, so every header field must be set before
    // this line. Changing one afterwards would leave the ciphertext bound to a different header,
    // and the receiver would fail on opening instead of on the check the test is aimed at.
    auto aad = wire::envelope_associated_data(e);
    EXPECT_TRUE(plaintext && aad);
    // EXPECT_TRUE records a failure but carries on, so the values are tested again before they are
    // dereferenced. The same pattern follows the encoding below.
    if (!plaintext || !aad) co_return base::unexpected(Failure::Invalid);
    auto group = uuid(0x10);
    auto sealed = mls_conversation::seal(d.mls, base::ByteView(group.data(), group.size()), *plaintext, *aad);
    if (!sealed) co_return base::unexpected(Failure::MlsFailed);
    e.ciphertext = std::move(sealed->message);
    auto bytes = wire::encode_envelope_from_slice(e);
    EXPECT_TRUE(bytes) << int(route);
    if (!bytes) co_return base::unexpected(Failure::Invalid);
    co_return std::move(*bytes);
  };
  auto r = co_await p.a.h().call<base::Bytes>(mls_worker::Kind::Content, handler, false);
  // A failed forgery is recorded here and then yields empty bytes. Without this expectation, a
  // test that waits for a refusal could take the rejection of an empty envelope for the result it
  // wants.
  EXPECT_TRUE(r);
  co_return r ? *r : base::Bytes{};
}

// The receiving time is a parameter and not the wall clock, so a test can place the arrival
// anywhere relative to the expiry. The receiver is b and the claimed sender is a in every call; a
// content with another origin therefore disagrees with this argument.
asio::awaitable<mls_service::Result<mls_service::SessionControlOutcome>> receive_at(Pair& p, const base::Bytes& envelope,
                                                                                  uint64_t at, uint16_t mask) {
  mls_service::ReceiveSessionControl in{envelope, int64_t(at), p.a.id, mask};
  co_return co_await mls_service::receive_session_control(p.b.h(), in);
}

TEST(MlsSessionControl, StepsAreSealedAndReceivedOnce) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    co_await establish(p);
    uint64_t now = uint64_t(wall_ms());
    // This lambda is not a coroutine itself: it passes its references on to `receive_at`, whose
    // frame keeps them until it is awaited. The envelope given to it must therefore outlive the
    // await, which the named results below do.
    auto receive = [&p](const base::Bytes& envelope, uint64_t at, uint16_t mask) {
      return receive_at(p, envelope, at, mask);
    };

    // Sealing: the sender must be this device; unlock steps stay out of the outbox.
    SessionStep foreign = step<protocol::WebcamSession>(protocol::WebcamStop{}, p.b.id, now, 30000, 0x20);
    // The refused step has record id 0x20, and the accepted step after it uses the same id. The
    // outbox entry found under 0x20 is then compared with the accepted envelope, so a refusal that
    // left something behind under that id would show.
    auto refused = co_await mls_service::send_session_step(p.a.h(), foreign);
    EXPECT_TRUE(!refused && refused.error() == Failure::Invalid);
    SessionStep webcam = step<protocol::WebcamSession>(protocol::WebcamStop{}, p.a.id, now, 30000, 0x20);
    auto sealed = co_await mls_service::send_session_step(p.a.h(), webcam);
    EXPECT_TRUE(sealed);
    auto queued = co_await p.a.outbox(uuid(0x20));
    EXPECT_TRUE(queued && sealed && queued->envelope == *sealed);
    SessionStep unlock = step<protocol::Unlock>(protocol::UnlockRequest{}, p.a.id, now, 30000, 0x24);
    auto unlock_sealed = co_await mls_service::send_session_step(p.a.h(), unlock);
    EXPECT_TRUE(unlock_sealed);
    auto unlock_queued = co_await p.a.outbox(uuid(0x24));
    EXPECT_FALSE(unlock_queued);
    // The envelopes are dereferenced from here on, so the test ends early if one is missing. Both
    // peers are stopped on this path too, because their workers run on the io_context that `run`
    // drains before it returns.
    if (!sealed || !unlock_sealed) co_return co_await p.stop();

    // Received once; the second copy is a duplicate without opening.
    auto got = co_await receive(*sealed, now, 0);
    // Compares the whole step and not just its kind, so a header field lost between sealing and
    // opening would fail here. The printed number is -1 when something was received and the
    // failure code otherwise.
    auto* s = got ? std::get_if<sc::Step>(&*got) : nullptr;
    EXPECT_TRUE(s && s->step == webcam) << (got ? -1 : int(got.error()));
    auto again = co_await receive(*sealed, now, 0);
    EXPECT_TRUE(again && std::holds_alternative<sc::Duplicate>(*again));
    auto unlocked = co_await receive(*unlock_sealed, now, 0);
    EXPECT_TRUE(unlocked && std::holds_alternative<sc::Step>(*unlocked));

    // Dropped by the mask: admitted, not delivered, then a duplicate.
    SessionStep mirror = step<protocol::MirrorSession>(protocol::MirrorStop{}, p.a.id, now, 30000, 0x28);
    auto mirror_sealed = co_await mls_service::send_session_step(p.a.h(), mirror);
    EXPECT_TRUE(mirror_sealed);
    if (!mirror_sealed) co_return co_await p.stop();
    auto dropped = co_await receive(*mirror_sealed, now, 0x0100);
    EXPECT_TRUE(dropped && std::holds_alternative<sc::NotDelivered>(*dropped));
    // This second delivery has an empty mask, so the mask cannot be what holds the step back. It
    // comes out as a duplicate because the first delivery already used the envelope up: lifting a
    // mask later does not bring dropped steps back.
    auto after_drop = co_await receive(*mirror_sealed, now, 0);
    EXPECT_TRUE(after_drop && std::holds_alternative<sc::Duplicate>(*after_drop));

    // Refused on receipt: not async_small, foreign content, identifiers that do not match the
    // envelope, a sender that is not the envelope's.
    protocol::ApplicationContent webcam_content = step<protocol::WebcamSession>(protocol::WebcamStop{}, p.a.id, now,
                                                                                30000, 0x40);
    protocol::ApplicationContent bulk_content = step<protocol::WebcamSession>(protocol::WebcamStop{}, p.a.id, now,
                                                                              30000, 0x42);
    protocol::ApplicationContent chat = protocol::ChatMessage{uuid(0x44), uuid(0x10), p.a.id, now, "hi"};
    // The three contents from here on each break one tie to the envelope: conversation 0x11 inside
    // an envelope for 0x10, record id 0x49 inside envelope 0x48, and origin b inside an envelope
    // sent by a. Their other identifiers agree with the envelope.
    protocol::ApplicationContent other_conversation =
        step<protocol::MirrorSession>(protocol::MirrorStop{}, p.a.id, now, 30000, 0x46, uuid(0x11));
    protocol::ApplicationContent other_id = step<protocol::MirrorSession>(protocol::MirrorStop{}, p.a.id, now, 30000,
                                                                          0x49);
    protocol::ApplicationContent other_sender =
        step<protocol::MirrorSession>(protocol::MirrorStop{}, p.b.id, now, 30000, 0x4a);
    // Envelope ids advance by two because `forge` uses the following value as the nonce: 0x40 with
    // 0x41, 0x42 with 0x43, and so on. An odd id in between would repeat a nonce, and a row could
    // then be refused for a reason other than its own.
    struct Case {
      const char* name;
      // Points at the locals above, which live in the coroutine frame until the loop is done, so
      // the table does not copy the contents.
      protocol::ApplicationContent* content;
      wire::RouteClass route;
      uint8_t envelope_id;
    } cases[] = {
        {"webcam step, interactive_reliable", &webcam_content, wire::RouteClass::interactive_reliable, 0x40},
        {"bulk_reliable", &bulk_content, wire::RouteClass::bulk_reliable, 0x42},
        {"chat message", &chat, wire::RouteClass::async_small, 0x44},
        {"another conversation", &other_conversation, wire::RouteClass::async_small, 0x46},
        {"another message id", &other_id, wire::RouteClass::async_small, 0x48},
        {"another sender", &other_sender, wire::RouteClass::async_small, 0x4a},
    };
    for (auto& c : cases) {
      auto envelope = co_await forge(p, *c.content, c.route, c.envelope_id);
      auto r = co_await receive(envelope, now, 0);
      EXPECT_TRUE(!r && r.error() == Failure::Invalid) << c.name;
    }
    co_await p.stop();
  }());
}

// A step is accepted up to five minutes after its expiry, and not one millisecond later.
TEST(MlsSessionControl, GraceAfterExpiry) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    co_await establish(p);
    uint64_t now = uint64_t(wall_ms());
    SessionStep lock = step<protocol::SessionLock>(protocol::SessionLockRequest{}, p.a.id, now, 30000, 0x20);
    auto sealed = co_await mls_service::send_session_step(p.a.h(), lock);
    EXPECT_TRUE(sealed);
    if (!sealed) co_return co_await p.stop();
    // With a lifetime of 30000 ms and five minutes of grace this is `now + 330000`, the last
    // millisecond at which the step is still accepted.
    uint64_t last = now + 30000 + mls_service::kStepGraceMs;
    mls_service::ReceiveSessionControl late{*sealed, int64_t(last + 1), p.a.id, 0};
    // The late arrival has to come first. It also shows that a refusal for lateness does not use
    // the envelope up, since the same bytes are accepted right after it. In the other order the
    // envelope would already have been received when the late copy came.
    auto refused = co_await mls_service::receive_session_control(p.b.h(), late);
    EXPECT_TRUE(!refused && refused.error() == Failure::Invalid);
    mls_service::ReceiveSessionControl in_time{*sealed, int64_t(last), p.a.id, 0};
    auto accepted = co_await mls_service::receive_session_control(p.b.h(), in_time);
    EXPECT_TRUE(accepted && std::holds_alternative<sc::Step>(*accepted));
    co_await p.stop();
  }());
}


// The outbox entries queued since `before` was listed.
asio::awaitable<std::vector<storage::StoredOutboxEntry>> queued_since(const Peer& peer,
                                                                      const std::vector<storage::StoredOutboxEntry>& before) {
  // The extra millisecond keeps entries that fall due at this very moment in the list. It holds at
  // most 256 entries, so the difference with `before` is complete only while fewer are due. A
  // failed listing gives an empty result, which a caller expecting one entry notices by the size.
  auto all = co_await storage_owner::list_due_outbox_entries(*peer.owner, wall_ms() + 1, 256);
  std::vector<storage::StoredOutboxEntry> out;
  if (!all) co_return out;
  for (auto& e : *all)
    if (std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.message_id == e.message_id; }))
      out.push_back(std::move(e));
  co_return out;
}

asio::awaitable<std::optional<storage::StoredTrustedDevice>> trusted(const Peer& on, const protocol::DeviceId& device) {
  auto r = co_await storage_owner::request<std::optional<storage::StoredTrustedDevice>>(
      *on.owner, [&](auto reply) { return storage::request::Trust{storage::request::GetDevice{device, std::move(reply)}}; });
  // A failed request and an unknown device both come back empty, so callers test the result before
  // they look at the binding.
  co_return r ? std::move(*r) : std::nullopt;
}

std::string codes(const std::vector<protocol::Capability>& list) {
  std::string out;
  // Joins the numeric codes with single spaces in list order: 1, 10 and 21 become "1 10 21", and
  // an empty list becomes an empty string. Comparing the text checks the order as well as the
  // members, and a mismatch is readable in the test output.
  for (auto c : list) out += (out.empty() ? "" : " ") + std::to_string(protocol::capability_code(c));
  return out;
}

// The capability state announces what this device grants the peer, without what the peer does not
// understand; the peer's store takes it as its inbound grants once, and refuses nothing it cannot
// tie to the envelope (only admitting that envelope).
TEST(MlsSessionControl, CapabilityStateAnnouncesGrantsThePeerUnderstands) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    // The edit below leaves a with four grants for b: the two from pairing plus 21 and 24. Only
    // bit 21 is set in what b understands, so 24 must be left out, while the pairing grants 1 and
    // 10 are still announced although their bits are not set.
    std::string b_text = protocol::device_id_text(p.b.id);
    // a grants b unlock (21) twice over and microphone (24) beside message and clipboard; b says it
    // understands unlock only; a's outbound revision is 3.
    co_await p.a.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" + b_text +
                            "', 1, 21), ('" + b_text + "', 1, 24); UPDATE trusted_devices SET understood_capabilities = " +
                            std::to_string(1 << 21) + " WHERE device_id = '" + b_text +
                            "'; UPDATE capability_revisions SET revision = 3 WHERE device_id = '" + b_text +
                            "' AND direction = 1;");
    // One time value serves for sealing and for receiving, which lets the expiry be compared
    // exactly with `now` plus the lifetime further down.
    int64_t now = wall_ms();
    auto sealed = co_await mls_service::send_capability_state(p.a.h(), {conversation, now});
    EXPECT_TRUE(sealed) << (sealed ? 0 : int(sealed.error()));
    if (!sealed) co_return co_await p.stop();
    auto got = co_await receive_at(p, *sealed, uint64_t(now), 0);
    auto* applied = got ? std::get_if<sc::CapabilityStateApplied>(&*got) : nullptr;
    EXPECT_TRUE(applied) << (got ? int(got->index()) : -int(got.error()));
    if (applied) {
      EXPECT_EQ(codes(applied->state.granted), "1 10 21");
      EXPECT_EQ(applied->state.revision, 3u);
      EXPECT_EQ(applied->state.grantor, p.a.id);
      EXPECT_EQ(applied->state.grantee, p.b.id);
      EXPECT_EQ(applied->state.expires_at_ms, uint64_t(now) + mls_service::kSessionContentLifetimeMs);
    }
    // Reads b's store separately, because the outcome above only tells what was opened. Grants and
    // revision must have been written, not just reported.
    auto state = co_await storage_owner::request<std::optional<storage::StoredCapabilityState>>(
        *p.b.owner, [&](auto reply) {
          return storage::request::CapabilityGroup{storage::request::LoadCapabilityState{p.a.id, std::move(reply)}};
        });
    EXPECT_TRUE(state && *state && codes((*state)->inbound_grants) == "1 10 21" && (*state)->inbound_revision == 3);
    auto again = co_await receive_at(p, *sealed, uint64_t(now), 0);
    EXPECT_TRUE(again && std::holds_alternative<sc::Duplicate>(*again));

    // Refused before sealing: an unknown conversation, and an expiry past the store's times.
    auto unknown = co_await mls_service::send_capability_state(p.a.h(), {uuid(0x33), now});
    EXPECT_TRUE(!unknown && unknown.error() == Failure::Invalid);
    // The latest creation time whose expiry still fits: `last` plus the lifetime is exactly
    // INT64_MAX. The call below uses `last + 1`, whose expiry would be one past that, and must be
    // refused instead of wrapping round.
    int64_t last = INT64_MAX - int64_t(mls_service::kSessionContentLifetimeMs);
    auto too_late = co_await mls_service::send_capability_state(p.a.h(), {conversation, last + 1});
    EXPECT_TRUE(!too_late && too_late.error() == Failure::Invalid);

    // A state naming another conversation (or another message id) is admitted and changes nothing.
    protocol::CapabilityState other;
    // The state id equals the envelope id 0x50, and grantor and grantee are right, so the
    // conversation is the only thing that does not match. Revision 9 is above the stored 3, so the
    // state could not be ignored merely for being old.
    other.state_id = uuid(0x50);
    other.conversation_id = uuid(0x11);
    other.grantor = p.a.id;
    other.grantee = p.b.id;
    other.revision = 9;
    other.created_at_ms = uint64_t(now);
    other.expires_at_ms = uint64_t(now) + mls_service::kSessionContentLifetimeMs;
    auto forged = co_await forge(p, protocol::ApplicationContent{other}, wire::RouteClass::async_small, 0x50);
    auto ignored = co_await receive_at(p, forged, uint64_t(now), 0);
    // A mismatched state is answered differently from a mismatched step: steps give
    // `Failure::Invalid`, while this one is admitted without effect. That is why the second
    // delivery is a duplicate and not another refusal.
    EXPECT_TRUE(ignored && std::holds_alternative<sc::NotDelivered>(*ignored));
    auto ignored_again = co_await receive_at(p, forged, uint64_t(now), 0);
    EXPECT_TRUE(ignored_again && std::holds_alternative<sc::Duplicate>(*ignored_again));
    auto after = co_await storage_owner::request<std::optional<storage::StoredCapabilityState>>(
        *p.b.owner, [&](auto reply) {
          return storage::request::CapabilityGroup{storage::request::LoadCapabilityState{p.a.id, std::move(reply)}};
        });
    EXPECT_TRUE(after && *after && (*after)->inbound_revision == 3 && codes((*after)->inbound_grants) == "1 10 21");
    co_await p.stop();
  }());
}

// A capability update travels as session control: the first arrival is opened and applied; the
// envelope that brought a stored update is recognised without opening it (on this path and on the
// capability-update path alike); another envelope under a stored update's id is refused; an update
// whose revision skips ahead is consumed without being applied.
TEST(MlsSessionControl, CapabilityUpdatesArriveAsSessionControl) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    uint64_t now = uint64_t(wall_ms());
    // Builds a grant from a to b whose update id is filled with `id` and whose nonce is filled
    // with `id + 1`. The caller chooses the revision, since the test needs one that follows
    // directly and one that leaves a gap.
    auto update = [&](uint8_t id, uint64_t revision, protocol::Capability capability) {
      mls_service::SendCapabilityUpdate r;
      r.nonce = uuid(uint8_t(id + 1));
      r.update.update_id = uuid(id);
      r.update.conversation_id = conversation;
      r.update.revision = revision;
      r.update.created_at_ms = now;
      r.update.expires_at_ms = now + mls_service::kCapabilityUpdateLifetimeMs;
      r.update.grantor = p.a.id;
      r.update.grantee = p.b.id;
      r.update.capability = capability;
      r.update.action = protocol::CapabilityAction::grant;
      return r;
    };
    auto granted = [&](storage::Capability c) -> asio::awaitable<bool> {
      auto g = co_await storage_owner::has_capability_grant(*p.b.owner, p.a.id, storage::kInbound, c);
      co_return g && *g;
    };
    // Turns every other result, whether a failure or another kind of content, into -1, which
    // cannot be confused with the outcomes expected here: 0 for applied, 1 for already stored and
    // 2 for a skipped revision.
    auto outcome_of = [](const mls_service::Result<mls_service::SessionControlOutcome>& got) {
      const auto* u = got ? std::get_if<sc::CapabilityUpdateReceived>(&*got) : nullptr;
      return u ? int(u->received.outcome) : -1;
    };

    auto first = update(0x30, 1, protocol::Capability::camera);
    auto sealed = co_await mls_service::send_capability_update(p.a.h(), first);
    EXPECT_TRUE(sealed);
    if (!sealed) co_return co_await p.stop();
    auto got = co_await receive_at(p, *sealed, now, 0);
    EXPECT_EQ(outcome_of(got), 0) << (got ? int(got->index()) : -int(got.error()));
    if (got && std::holds_alternative<sc::CapabilityUpdateReceived>(*got))
      EXPECT_EQ(std::get<sc::CapabilityUpdateReceived>(*got).received.update, first.update);
    EXPECT_TRUE(co_await granted(storage::Capability::camera));
    auto again = co_await receive_at(p, *sealed, now, 0);
    EXPECT_EQ(outcome_of(again), 1);
    // Delivers the very envelope that session control has already handled to the other entry
    // point. Outcome 1 there shows that both paths recognise an update by the same stored record.
    mls_service::ReceiveCapabilityUpdate direct{*sealed, int64_t(now), p.a.id};
    auto by_kind = co_await mls_service::receive_capability_update(p.b.h(), direct);
    EXPECT_TRUE(by_kind && by_kind->outcome == 1);

    // The content and the id 0x30 are those of the stored update, but it is sealed anew, so the
    // envelope is a different one. A matching id is therefore not enough to count as a repeat.
    auto forged = co_await forge(p, protocol::ApplicationContent{first.update}, wire::RouteClass::async_small, 0x30);
    auto refused = co_await receive_at(p, forged, now, 0);
    EXPECT_TRUE(!refused && refused.error() == Failure::Invalid);

    // The sender is three revisions ahead of what this device has seen.
    std::string b_text = protocol::device_id_text(p.b.id);
    // Only a's store is edited. To a, revision 4 follows its 3, so sending succeeds; b has applied
    // revision 1 and would need 2 next. Revisions 2 and 3 never arrived, which gives outcome 2 and
    // no unlock grant.
    co_await p.a.edit_store("UPDATE capability_revisions SET revision = 3 WHERE device_id = '" + b_text +
                            "' AND direction = 1;");
    auto ahead = co_await mls_service::send_capability_update(p.a.h(), update(0x40, 4, protocol::Capability::unlock));
    EXPECT_TRUE(ahead);
    if (!ahead) co_return co_await p.stop();
    auto skipped = co_await receive_at(p, *ahead, now, 0);
    EXPECT_EQ(outcome_of(skipped), 2);
    EXPECT_FALSE(co_await granted(storage::Capability::unlock));
    co_await p.stop();
  }());
}

// A key-package refresh queues a fresh binding of this device for the peer and answers its expiry;
// the peer's store replaces the binding it keeps for this device. A refresh whose binding fails its
// checks, or that names another conversation, is only admitted.
TEST(MlsSessionControl, KeyPackageRefreshReplacesThePeersBinding) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    // Listed before the refresh because the outbox may already hold entries from setting up the
    // conversation. Taking the difference afterwards leaves just what the refresh queued.
    auto before = co_await storage_owner::list_due_outbox_entries(*p.a.owner, wall_ms() + 1, 256);
    int64_t now = wall_ms();
    auto refreshed = co_await mls_service::key_package_refresh(p.a.h(), {conversation, now});
    EXPECT_TRUE(refreshed) << (refreshed ? 0 : int(refreshed.error()));
    if (!refreshed || !before) co_return co_await p.stop();
    EXPECT_GT(*refreshed, uint64_t(now));
    auto queued = co_await queued_since(p.a, *before);
    EXPECT_EQ(queued.size(), 1u);
    if (queued.size() != 1) co_return co_await p.stop();
    // The envelope expires with the binding or after seven days, whichever is earlier.
    EXPECT_EQ(uint64_t(queued[0].expires_at_ms), std::min(*refreshed, uint64_t(now) + mls_service::kSessionContentLifetimeMs));

    // Confirms that b still holds the binding from pairing after a has made its refresh, so the
    // change seen later comes from delivering the envelope.
    auto kept = co_await trusted(p.b, p.a.id);
    EXPECT_TRUE(kept && kept->mls_bootstrap_binding == p.binding_of_a);
    auto got = co_await receive_at(p, queued[0].envelope, uint64_t(now), 0);
    EXPECT_TRUE(got && std::holds_alternative<sc::KeyPackageRefreshApplied>(*got))
        << (got ? int(got->index()) : -int(got.error()));
    auto replaced = co_await trusted(p.b, p.a.id);
    // The stored expiry must equal the value that `key_package_refresh` returned to its caller on
    // a, which ties the sender's answer to what the receiver ends up keeping.
    EXPECT_TRUE(replaced && replaced->mls_bootstrap_binding != p.binding_of_a &&
                replaced->mls_bootstrap_binding.expires_at_ms == *refreshed);
    auto again = co_await receive_at(p, queued[0].envelope, uint64_t(now), 0);
    EXPECT_TRUE(again && std::holds_alternative<sc::Duplicate>(*again));

    // Forged refreshes: a broken binding signature, another conversation.
    auto fresh = co_await mls_service::pairing_bootstrap(p.a.h(), now);
    EXPECT_TRUE(fresh);
    if (!fresh || !replaced) co_return co_await p.stop();
    protocol::MlsKeyPackageRefresh bad;
    bad.refresh_id = uuid(0x60);
    bad.conversation_id = conversation;
    bad.binding = *fresh;
    // Flipping one bit changes the signature whatever its first byte was, while the rest of the
    // binding stays as it was issued.
    bad.binding.signature[0] ^= 1;
    bad.created_at_ms = uint64_t(now);
    bad.expires_at_ms = fresh->expires_at_ms;
    // Copying `bad` also copies its broken signature, so the intact binding has to be put back two
    // lines below. Otherwise this refresh would fail on the signature and say nothing about the
    // conversation check.
    protocol::MlsKeyPackageRefresh elsewhere = bad;
    elsewhere.refresh_id = uuid(0x64);
    elsewhere.binding = *fresh;
    elsewhere.conversation_id = uuid(0x11);
    // Each forged envelope gets the id of the refresh it carries, 0x60 or 0x64, so an id mismatch
    // is ruled out as the reason it has no effect.
    for (auto [content, id] : {std::pair{&bad, uint8_t(0x60)}, std::pair{&elsewhere, uint8_t(0x64)}}) {
      auto forged = co_await forge(p, protocol::ApplicationContent{*content}, wire::RouteClass::async_small, id);
      auto r = co_await receive_at(p, forged, uint64_t(now), 0);
      EXPECT_TRUE(r && std::holds_alternative<sc::NotDelivered>(*r)) << int(id);
      // Compared with the binding from the successful refresh and not with the one from pairing: a
      // forged refresh must neither replace the current binding nor bring back the earlier one.
      auto still = co_await trusted(p.b, p.a.id);
      EXPECT_TRUE(still && still->mls_bootstrap_binding == replaced->mls_bootstrap_binding) << int(id);
    }
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
