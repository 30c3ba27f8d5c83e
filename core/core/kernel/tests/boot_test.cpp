// Kernel boot on initialize: its events, the stored identity, failures by stage, the stored
// switches applied again, and the ordered stop afterwards.
#include "harness.hpp"

namespace korvane::kernel {
namespace {

using namespace testing_support;

TEST(KernelBoot, InitializeFromAnEmptyStoreThenShutdownStopsEverythingInOrder) {
  Kernel k;
  // More than the start reports: 5000 entries are pending and the event below says 4096, so the
  // test also fixes the cap on the recovered count.
  k.store->pending = 5000;
  k.store->trusted = {device(1), device(2)};
  k.start();
  k.send(cmd::Initialize{});
  EXPECT_EQ(k.take(), (Events{"lifecycle:starting", "outbox_recovered:4096", "lifecycle:ready", "ready"}));
  EXPECT_EQ(k.starter->listen_address, "/ip4/0.0.0.0/udp/45817/quic-v1");
  // The identity was created and stored in its 69-byte record.
  auto record = k.store->records.at(std::string(identity_record_key));
  ASSERT_EQ(record.size(), identity::kIdentityRecordSize);
  EXPECT_TRUE(identity::decode_identity_record(record));
  // One line for each of the two trusted devices.
  EXPECT_EQ(*k.log, (std::vector<std::string>{"ensure conversation", "ensure conversation"}));
  EXPECT_EQ(k.facilities->key_package_sweeps, 1);
  EXPECT_EQ(k.facilities->capability_sweeps, 1);

  k.send(cmd::Initialize{});  // a second initialize only says ready again
  EXPECT_EQ(k.take(), (Events{"ready"}));

  // Cleared so that the comparison below sees the stop steps alone.
  k.log->clear();
  k.send(cmd::Shutdown{});
  EXPECT_EQ(k.take(), orderly_end);
  EXPECT_TRUE(k.ended());
  // Comparing the whole vector makes the order part of the test: the tasks stop first, then the
  // transport and the worker, and the store is shut down last.
  EXPECT_EQ(*k.log, (std::vector<std::string>{"key refresh stopped", "outbox stopped", "transport stopped",
                                              "worker stopped", "store shut down"}));
}

// Starts with a valid identity already in the store, and with failures that must not prevent the
// ready state. The discovery error comes first, then one error per failed device in list order:
// device 1 gives timeout, device 2 nothing, device 3 storage.
TEST(KernelBoot, AStoredIdentityIsUsedAgainAndLateFailuresFollowReady) {
  Kernel k;
  auto identity = identity::generate_secret(*k.random);
  ASSERT_TRUE(identity);
  auto record = identity::encode_identity_record(*identity);
  base::Bytes stored(record.view().begin(), record.view().end());
  k.store->records[std::string(identity_record_key)] = stored;
  k.store->trusted = {device(1), device(2), device(3)};
  k.facilities->ensure_fails = {{device(1), CoreErrorCode::timeout}, {device(3), CoreErrorCode::storage}};
  k.starter->discovery_state = discovery_unavailable_state;
  k.start();
  k.send(cmd::Initialize{});
  EXPECT_EQ(k.take(), cat(cat(lifecycle({"starting"}), ready_events),
                          {error("discovery_unavailable"), error("timeout"), error("storage")}));
  // Compared byte for byte, since a newly generated identity would also decode without error.
  EXPECT_EQ(k.store->records.at(std::string(identity_record_key)), stored);
}

// Each row breaks one step of the start and names the stage, error code, final state and stopped
// parts it expects. In these rows storage errors end in recovery_required, while timeout and
// backpressure end in vault_unavailable.
TEST(KernelBoot, FailuresEndInitializeWithTheirStageCodeAndState) {
  struct Case {
    const char* name;
    std::function<void(Kernel&)> arrange;
    const char* stage;
    const char* code;
    const char* state;
    std::vector<std::string> stopped;  // what the failure stopped
  };
  // Builds the arrange step for a record of the wrong length. The sizes 68 and 70 lie on either
  // side of the valid 69.
  auto bad_identity = [](size_t size) {
    return [size](Kernel& k) { k.store->records[std::string(identity_record_key)] = base::Bytes(size, 1); };
  };
  // What has to be stopped when the last stage fails. The store is not in the list, unlike in an
  // orderly shutdown.
  const std::vector<std::string> workers = {"key refresh stopped", "outbox stopped", "transport stopped",
                                            "worker stopped"};
  // The failure numbers belong to the part that fails, so equal codes can have different numbers:
  // 1 from the outbox count and 8 from the transport both appear as timeout. The stopped lists
  // grow with the stage, from nothing before the transport runs, to the transport alone, to all
  // workers.
  std::vector<Case> cases = {
      {"outbox count timed out", [](Kernel& k) { k.store->fail["count_pending_outbox"] = 1; }, "outbox", "timeout",
       "vault_unavailable", {}},
      {"identity of 68 bytes", bad_identity(68), "identity", "storage", "recovery_required", {}},
      {"identity of 70 bytes", bad_identity(70), "identity", "storage", "recovery_required", {}},
      {"identity unreadable", [](Kernel& k) { k.store->fail["load_identity_record"] = 6; }, "identity", "storage",
       "recovery_required", {}},
      {"transport queue full", [](Kernel& k) { k.starter->transport_fails = 3; }, "lan_transport", "backpressure",
       "vault_unavailable", {}},
      {"transport timed out", [](Kernel& k) { k.starter->transport_fails = 8; }, "lan_transport", "timeout",
       "vault_unavailable", {}},
      {"mls state unreadable", [](Kernel& k) { k.starter->mls_fails = 5; }, "mls_identity", "storage",
       "recovery_required", {"transport stopped"}},
      {"mls state busy", [](Kernel& k) { k.starter->mls_fails = 7; }, "mls_identity", "backpressure",
       "vault_unavailable", {"transport stopped"}},
      {"trusted devices unlistable", [](Kernel& k) { k.store->fail["list_trusted_devices"] = 4; },
       "direct_conversations", "storage", "recovery_required", workers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kernel for each row, so neither its log nor its stored records carry over.
    Kernel k;
    c.arrange(k);
    k.start();
    k.send(cmd::Initialize{});
    EXPECT_EQ(k.take(), (Events{"lifecycle:starting", std::string("initialization_failed:") + c.stage + ":" + c.code,
                                error(c.code), std::string("lifecycle:") + c.state}));
    EXPECT_EQ(*k.log, c.stopped);
    // The ready flag stayed clear: envelope commands are refused.
    k.send(cmd::QueueEnvelope{envelope(k.now_ms())});
    EXPECT_EQ(k.take(), (Events{error("not_initialized")}));
  }
}

// The MLS stage comes after the identity stage, so the first attempt fails with the identity
// already stored. The second must run the whole start again, not merely answer ready, and must
// leave that record unchanged.
TEST(KernelBoot, AFailedInitializeRunsAgainAndKeepsTheIdentityItCreated) {
  Kernel k;
  k.starter->mls_fails = 8;
  k.start();
  k.send(cmd::Initialize{});
  EXPECT_EQ(errors_of(k.take()), (Events{error("timeout")}));
  // at throws if the record is missing, so this line also checks that the failed attempt stored
  // it.
  auto first = k.store->records.at(std::string(identity_record_key));
  k.starter->mls_fails.reset();
  k.send(cmd::Initialize{});
  EXPECT_EQ(k.take(), cat(lifecycle({"starting"}), ready_events));
  EXPECT_EQ(k.store->records.at(std::string(identity_record_key)), first);
}

TEST(KernelBoot, WithoutAStoreTheCoreIsReadyWithNothingStarted) {
  Kernel k;
  k.with_store = false;
  k.start();
  k.send(cmd::Initialize{});
  EXPECT_EQ(k.take(), cat(lifecycle({"starting"}), ready_events));
  // The starter notes the address it is asked to listen on; an empty one shows that no transport
  // was started.
  EXPECT_TRUE(k.starter->listen_address.empty());
  // Without a store a queued envelope is not kept, but reported queued.
  k.send(cmd::QueueEnvelope{envelope(k.now_ms(), 3)});
  EXPECT_EQ(k.take(), (Events{"delivery:3:queued"}));
}

TEST(KernelBoot, StoredServiceSwitchesAndPathSwitchesApplyAtStart) {
  // The path switches belong to the process and not to the kernel, so values left by another test
  // would show here. They are set back at the end for the same reason.
  for (auto s : path_listing_order) path_switch_flag(s).store(true);
  Kernel k;
  k.store->disabled_services = {supervisor::ServiceKind::webcam};
  // Holds one known and one unknown name. The unknown one must be passed over without stopping the
  // known one from taking effect.
  std::string stored = "key_refresh\nnot_a_switch";
  k.store->records[std::string(network_paths_key)] = base::Bytes(stored.begin(), stored.end());
  k.start();
  k.send(cmd::Initialize{});
  (void)k.take();
  EXPECT_EQ(disabled_path_switches(), (std::vector<std::string>{"key_refresh"}));
  EXPECT_FALSE(k.service_enabled(supervisor::ServiceKind::webcam));
  // The speaker is the control: it shows that the stored list turned off the webcam and not every
  // service.
  EXPECT_TRUE(k.service_enabled(supervisor::ServiceKind::speaker));
  for (auto s : path_listing_order) path_switch_flag(s).store(true);
}

}  // namespace
}  // namespace korvane::kernel
