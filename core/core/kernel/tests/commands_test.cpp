// The kept commands: envelopes into the store, service switches, path switches, and the answers
// of commands whose facility this core lacks.
#include "harness.hpp"

namespace korvane::kernel {
namespace {

using namespace testing_support;

TEST(KernelCommands, EnvelopeCommandsCheckTheEnvelopeAndReportTheStore) {
  Kernel k;
  k.start();
  auto now = k.time.clock().wall_ms();
  k.send(cmd::QueueEnvelope{envelope(now)});
  k.send(cmd::ReceiveEnvelope{envelope(now)});
  EXPECT_EQ(testing::error_codes(k.take()),
            (std::vector<CoreErrorCode>{CoreErrorCode::not_initialized, CoreErrorCode::not_initialized}));
  k.send(cmd::Initialize{});
  (void)k.take();

  auto unsupported = envelope(now);
  unsupported.version.major = 2;
  auto oversized = envelope(now);
  oversized.ciphertext = base::Bytes(wire::kMaxCiphertextKernel + 1, 1);
  auto lifetime = envelope(now);
  lifetime.expires_at_ms = lifetime.created_at_ms;
  for (const auto& [e, code] : std::vector<std::pair<wire::EnvelopeV1, CoreErrorCode>>{
           {unsupported, CoreErrorCode::incompatible_peer},
           {oversized, CoreErrorCode::invalid_input},
           {lifetime, CoreErrorCode::invalid_input}}) {
    k.send(cmd::QueueEnvelope{e});
    k.send(cmd::ReceiveEnvelope{e});
    EXPECT_EQ(testing::error_codes(k.take()), (std::vector<CoreErrorCode>{code, code}));
  }
  EXPECT_TRUE(k.store->outbox.empty());
  EXPECT_TRUE(k.store->admitted_facts.empty());

  auto good = envelope(now);
  k.send(cmd::QueueEnvelope{good});
  EXPECT_EQ(k.take(), (std::vector<CoreEvent>{ev::DeliveryChanged{good.id, {core::DeliveryState::Kind::queued}}}));
  ASSERT_EQ(k.store->outbox.count(good.id), 1u);
  auto decoded = wire::decode_envelope(k.store->outbox[good.id], now, wire::kMaxCiphertextKernel);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, good);

  k.send(cmd::ReceiveEnvelope{good});
  k.send(cmd::ReceiveEnvelope{good});
  EXPECT_EQ(k.take(), (std::vector<CoreEvent>{ev::InboundChanged{good.id, core::InboundOutcome::applied},
                                               ev::InboundChanged{good.id, core::InboundOutcome::duplicate}}));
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
  EXPECT_EQ(k.take(),
            (std::vector<CoreEvent>{ev::Error{CoreErrorCode::backpressure}, ev::Error{CoreErrorCode::timeout}}));
}

TEST(KernelCommands, ServiceSwitchesNeedPresenceAreStoredFirstAndReportUnregisteredRoutes) {
  using SK = supervisor::ServiceKind;
  Kernel k;
  k.start();
  auto webcam_enabled = [&k] {
    k.send(cmd::ListServices{});
    for (const auto& e : k.take())
      if (auto* s = std::get_if<ev::ServicesSnapshot>(&e))
        for (const auto& v : s->services)
          if (v.service == SK::webcam) return v.enabled;
    return true;
  };
  k.send(cmd::SetAppForeground{false});
  k.send(cmd::SetServiceEnabled{SK::webcam, true});
  EXPECT_EQ(testing::error_codes(k.take()), (std::vector<CoreErrorCode>{CoreErrorCode::permission_denied}));
  EXPECT_TRUE(k.store->switches_saved.empty());

  k.send(cmd::SetServiceEnabled{SK::webcam, false});  // switching off needs no presence
  EXPECT_TRUE(k.take().empty());
  EXPECT_FALSE(webcam_enabled());
  EXPECT_EQ(k.store->switches_saved.at(SK::webcam), false);

  k.send(cmd::SetServiceEnabled{SK::messaging, false});
  k.send(cmd::RestartService{SK::groups});
  EXPECT_EQ(testing::error_codes(k.take()),
            (std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable, CoreErrorCode::feature_unavailable}));
  EXPECT_EQ(k.store->switches_saved.count(SK::messaging), 1u);  // stored although no route took it

  // A failed save leaves the route as it was.
  k.send(cmd::SetAppForeground{true});
  k.store->fail["save_service_switch"] = 4;
  k.send(cmd::SetServiceEnabled{SK::webcam, true});
  EXPECT_EQ(testing::error_codes(k.take()), (std::vector<CoreErrorCode>{CoreErrorCode::storage}));
  EXPECT_FALSE(webcam_enabled());
}

TEST(KernelCommands, PathSwitchesAreSavedInListingOrderAndRevertWhenTheStoreFails) {
  for (auto s : path_listing_order) path_switch_flag(s).store(true);
  Kernel k;
  k.start();
  k.send(cmd::ListPathSwitches{});  // before initialize
  k.send(cmd::SetPathSwitch{core::PathSwitch::key_refresh, false});
  k.send(cmd::SetPathSwitch{core::PathSwitch::lan_candidates, false});
  EXPECT_EQ(k.store->saved_paths, (std::vector<std::string>{"lan_candidates", "key_refresh"}));
  k.store->saved_paths.reset();
  k.send(cmd::SetPathSwitch{core::PathSwitch::lan_candidates, false});  // unchanged: saved and listed again
  EXPECT_EQ(k.store->saved_paths, (std::vector<std::string>{"lan_candidates", "key_refresh"}));
  auto events = k.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<ev::PathSwitchesSnapshot>(events[3]).switches, path_switches_snapshot());

  k.store->fail["save_network_paths"] = 1;
  k.send(cmd::SetPathSwitch{core::PathSwitch::key_refresh, true});
  events = k.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], CoreEvent{ev::Error{CoreErrorCode::timeout}});
  EXPECT_FALSE(path_switch_enabled(core::PathSwitch::key_refresh));
  EXPECT_EQ(std::get<ev::PathSwitchesSnapshot>(events[1]).switches, path_switches_snapshot());
  for (auto s : path_listing_order) path_switch_flag(s).store(true);
}

TEST(KernelCommands, CommandsAnsweredWithoutTheirFacility) {
  Kernel k;
  k.start();
  k.send(cmd::CompletePlatformPanic{});
  k.send(cmd::ListAccountDevices{});
  EXPECT_EQ(k.take(), (std::vector<CoreEvent>{ev::Error{CoreErrorCode::invalid_input},
                                               ev::NetworkAccountRefused{core::AccountRefusalReason::not_configured}}));
}

}  // namespace
}  // namespace korvane::kernel
