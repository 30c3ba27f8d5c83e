// The kept commands: envelopes into the store, service switches, path switches, and the answers
// of commands whose facility this core lacks.
#include "harness.hpp"

namespace korvane::kernel {
namespace {

using namespace testing_support;

// Covers queueing and receiving in one pass, since both commands run the same envelope checks and
// should give the same code. take() is compared with the full event list, so an extra or reordered
// event fails the test too.
TEST(KernelCommands, EnvelopeCommandsCheckTheEnvelopeAndReportTheStore) {
  Kernel k;
  k.start();
  auto now = k.now_ms();
  k.send(cmd::QueueEnvelope{envelope(now)});
  k.send(cmd::ReceiveEnvelope{envelope(now)});
  EXPECT_EQ(k.take(), (Events{error("not_initialized"), error("not_initialized")}));
  k.send(cmd::Initialize{});
  (void)k.take();

  // Each bad envelope breaks one rule: an unknown major version, a ciphertext one byte over the
  // limit, and an expiry equal to its creation time, which leaves no lifetime at all. Only the
  // version maps to incompatible_peer.
  auto unsupported = envelope(now);
  unsupported.version.major = 2;
  auto oversized = envelope(now);
  oversized.ciphertext = base::Bytes(wire::kMaxCiphertextKernel + 1, 1);
  auto lifetime = envelope(now);
  lifetime.expires_at_ms = lifetime.created_at_ms;
  for (const auto& [e, code] : std::vector<std::pair<wire::EnvelopeV1, const char*>>{
           {unsupported, "incompatible_peer"}, {oversized, "invalid_input"}, {lifetime, "invalid_input"}}) {
    k.send(cmd::QueueEnvelope{e});
    k.send(cmd::ReceiveEnvelope{e});
    EXPECT_EQ(k.take(), (Events{error(code), error(code)}));
  }
  // A refused envelope must leave no trace in either direction, so the checks have to come before
  // the first store write.
  EXPECT_TRUE(k.store->outbox.empty());
  EXPECT_TRUE(k.store->admitted_facts.empty());

  auto good = envelope(now);
  k.send(cmd::QueueEnvelope{good});
  EXPECT_EQ(k.take(), (Events{"delivery:1:queued"}));
  ASSERT_EQ(k.store->outbox.count(good.id), 1u);
  // The outbox holds encoded bytes, so decoding them and comparing with the original shows that no
  // field was lost on the way in.
  auto decoded = wire::decode_envelope(k.store->outbox[good.id], now, wire::kMaxCiphertextKernel);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, good);

  // A repeated delivery is reported as duplicate, not as an error. The facts checked below are
  // those handed to the store with the first admission.
  k.send(cmd::ReceiveEnvelope{good});
  k.send(cmd::ReceiveEnvelope{good});
  EXPECT_EQ(k.take(), (Events{"inbound:1:applied", "inbound:1:duplicate"}));
  EXPECT_EQ(k.store->records.count("inbox/" + base::uuid_text(good.id)), 1u);
  const auto& facts = k.store->admitted_facts.at(0);
  EXPECT_EQ(facts.recipient, shared::encode_recipient_key(good.recipient));
  EXPECT_EQ(facts.message_id, good.id);
  EXPECT_EQ(facts.sequence, 1u);
  EXPECT_EQ(facts.nonce, good.replay.nonce);
  EXPECT_EQ(facts.expires_at_ms, good.expires_at_ms);

  // A store failure is reported with its code and nothing else.
  k.store->fail["insert_outbox_entry"] = 5;
  k.store->fail["admit_inbound_envelope"] = 1;
  auto other = envelope(now, 2);
  k.send(cmd::QueueEnvelope{other});
  k.send(cmd::ReceiveEnvelope{other});
  EXPECT_EQ(k.take(), (Events{error("backpressure"), error("timeout")}));
}

// Switching on is refused in the background before anything is saved, whereas a switch no route
// takes is saved first and then reported as unavailable.
TEST(KernelCommands, ServiceSwitchesNeedPresenceAreStoredFirstAndReportUnregisteredRoutes) {
  using SK = supervisor::ServiceKind;
  Kernel k;
  k.start();
  k.send(cmd::SetAppForeground{false});
  k.send(cmd::SetServiceEnabled{SK::webcam, true});
  EXPECT_EQ(k.take(), (Events{error("permission_denied")}));
  EXPECT_TRUE(k.store->switches_saved.empty());

  k.send(cmd::SetServiceEnabled{SK::webcam, false});  // switching off needs no presence
  EXPECT_TRUE(k.take().empty());
  EXPECT_FALSE(k.service_enabled(SK::webcam));
  EXPECT_EQ(k.store->switches_saved.at(SK::webcam), false);

  k.send(cmd::SetServiceEnabled{SK::messaging, false});
  k.send(cmd::RestartService{SK::groups});
  EXPECT_EQ(k.take(), (Events{error("feature_unavailable"), error("feature_unavailable")}));
  EXPECT_EQ(k.store->switches_saved.count(SK::messaging), 1u);  // stored although no route took it

  // A failed save leaves the route as it was.
  k.send(cmd::SetAppForeground{true});
  // Foreground is restored first; otherwise the presence check would answer permission_denied and
  // the failing save would never be reached.
  k.store->fail["save_service_switch"] = 4;
  k.send(cmd::SetServiceEnabled{SK::webcam, true});
  EXPECT_EQ(k.take(), (Events{error("storage")}));
  EXPECT_FALSE(k.service_enabled(SK::webcam));
}

// The switch flags live outside the Kernel object, so they are set to true before the test and
// again at its end to keep one test's state from reaching another.
TEST(KernelCommands, PathSwitchesAreSavedInListingOrderAndRevertWhenTheStoreFails) {
  for (auto s : path_listing_order) path_switch_flag(s).store(true);
  Kernel k;
  k.start();
  k.send(cmd::ListPathSwitches{});  // before initialize
  // key_refresh goes off first but is saved last, because the saved list follows the listing
  // order. In the text lan_candidates is the first digit and key_refresh the last: 11111111, then
  // 11111110, then 01111110.
  k.send(cmd::SetPathSwitch{core::PathSwitch::key_refresh, false});
  k.send(cmd::SetPathSwitch{core::PathSwitch::lan_candidates, false});
  EXPECT_EQ(k.store->saved_paths, (std::vector<std::string>{"lan_candidates", "key_refresh"}));
  // Cleared so that the next comparison can pass only if the unchanged switch is really saved
  // again.
  k.store->saved_paths.reset();
  k.send(cmd::SetPathSwitch{core::PathSwitch::lan_candidates, false});  // unchanged: saved and listed again
  EXPECT_EQ(k.store->saved_paths, (std::vector<std::string>{"lan_candidates", "key_refresh"}));
  EXPECT_EQ(k.take(), (Events{"path_switches:11111111", "path_switches:11111110", "path_switches:01111110",
                              "path_switches:01111110"}));

  k.store->fail["save_network_paths"] = 1;
  k.send(cmd::SetPathSwitch{core::PathSwitch::key_refresh, true});
  // After a failed save the error comes first, then the unchanged list, so a client that already
  // showed the new value is put right.
  EXPECT_EQ(k.take(), (Events{error("timeout"), "path_switches:01111110"}));
  EXPECT_FALSE(path_switch_enabled(core::PathSwitch::key_refresh));
  EXPECT_EQ(path_switches_text(), "path_switches:01111110");
  for (auto s : path_listing_order) path_switch_flag(s).store(true);
}

// Both commands are sent without Initialize, yet each gets its own specific answer instead of
// not_initialized.
TEST(KernelCommands, CommandsAnsweredWithoutTheirFacility) {
  Kernel k;
  k.start();
  k.send(cmd::CompletePlatformPanic{});
  k.send(cmd::ListAccountDevices{});
  EXPECT_EQ(k.take(), (Events{error("invalid_input"), "account_refused:not_configured"}));
}

}  // namespace
}  // namespace korvane::kernel
