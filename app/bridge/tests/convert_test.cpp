// Core events as bridge events: every variant through conversion and encoding gives the same
// bytes whether it comes from the core or from the daemon's JSON; per family the fields the UI
// reads; view texts equal to the daemon's JSON of the same field; record texts in sorted key
// order, checked against Python's json.dumps; the escape table; the trusted-device entry.
#include "convert.hpp"
#include "daemon.hpp"
#include "short_code.hpp"

#include "event_fixtures.hpp"

#include <korvane/daemon/event_json.hpp>
#include <korvane/protocol/device_id.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace korvane::bridge {
namespace {

using namespace daemon::event_fixtures;
using K = BridgeEventKind;

std::string payload_of(const CoreEvent& e) {
  std::string s;
  daemon::encode_event(e, s);
  return s;
}
std::vector<uint8_t> bytes_of(const BridgeEvent& e) {
  Writer w(kActionSuccess);
  encode_bridge_event(e, w);
  return {w.data(), w.data() + w.size()};
}
const std::string kDeviceText = protocol::device_id_text(kDevice);
const std::string kUuidText = "00112233-4455-6677-8899-aabbccddeeff";

TEST(Convert, EveryVariantGivesTheSameBytesFromTheCoreAndFromTheDaemonsJson) {
  auto cases = goldens();
  ASSERT_EQ(cases.size(), core::kCoreEventVariants);
  for (const auto& [event, golden] : cases) {
    auto read = decode_daemon_event(payload_of(event));
    ASSERT_TRUE(read.has_value()) << golden;
    EXPECT_EQ(bytes_of(to_bridge_event(event)), bytes_of(to_bridge_event(*read))) << golden;
  }
}

TEST(Convert, TransferFamily) {
  struct Row {
    CoreEvent event;
    int32_t kind;
    std::string transfer_id, origin, file_name;
    uint64_t transferred, total;
    std::optional<uint64_t> rate;
    std::string eta;
    std::optional<uint64_t> eta_seconds;
    bool lazy = false;
  };
  using Eta = core::TransferEta;
  const std::vector<Row> rows = {
      {ev::FileOfferReceived{kUuid, kDevice, "a.txt", 10, 20}, 0, kUuidText, kDeviceText, "a.txt", 0, 10, {}, "unknown", {}},
      {ev::FileTransferProgress{kUuid, 1, 2, 3, {Eta::Kind::remaining_seconds, 90}}, 1, kUuidText, "", "", 1, 2, 3, "seconds", 90},
      {ev::FileTransferProgress{kUuid, 1, 2, {}, {Eta::Kind::complete, 0}}, 1, kUuidText, "", "", 1, 2, {}, "complete", 0},
      {ev::FileTransferProgress{kUuid, 1, 2, {}, {Eta::Kind::stalled, 0}}, 1, kUuidText, "", "", 1, 2, {}, "stalled", {}},
      {ev::FileTransferCompleted{kUuid, "/home/a/b"}, 2, kUuidText, "", "/home/a/b", 0, 0, {}, "complete", 0},
      {ev::FileTransferFailed{kUuid}, 3, kUuidText, "", "", 0, 0, {}, "unknown", {}},
      {ev::FileChunkServed{kUuid, 4, 5, 6, {}}, 5, kUuidText, "", "", 4, 5, 6, "unknown", {}},
      {ev::FileChunkServed{kUuid, 4, 5, {}, Eta{Eta::Kind::unknown, 0}}, 5, kUuidText, "", "", 4, 5, {}, "unknown", {}},
      {ev::FileTransferCancelled{kUuid}, 6, kUuidText, "", "", 0, 0, {}, "unknown", {}},
      {ev::FileOfferReleased{kUuid, "/tmp/x"}, 7, kUuidText, "", "/tmp/x", 0, 0, {}, "unknown", {}},
      {ev::FileOfferReleased{kUuid, {}}, 7, kUuidText, "", "", 0, 0, {}, "unknown", {}},
      {ev::ClipboardImageOffered{kUuid, kDevice, 7, true}, 8, kUuidText, kDeviceText, "", 0, 7, {}, "unknown", {}, true},
  };
  for (const auto& r : rows) {
    auto b = to_bridge_event(r.event);
    EXPECT_EQ(b.kind, K::FileOfferReceived);
    ASSERT_TRUE(b.transfer.has_value());
    const auto& t = *b.transfer;
    SCOPED_TRACE(payload_of(r.event));
    EXPECT_EQ(t.kind, r.kind);
    EXPECT_EQ(t.transfer_id, r.transfer_id);
    EXPECT_EQ(t.origin_device_id, r.origin);
    EXPECT_EQ(t.file_name, r.file_name);
    EXPECT_EQ(t.transferred_bytes, r.transferred);
    EXPECT_EQ(t.total_bytes, r.total);
    EXPECT_EQ(t.bytes_per_second, r.rate);
    EXPECT_EQ(t.eta, r.eta);
    EXPECT_EQ(t.eta_seconds, r.eta_seconds);
    EXPECT_EQ(t.lazy, r.lazy);
    EXPECT_TRUE(t.transfers.empty());
  }
  auto snapshot = to_bridge_event(
      ev::TransfersSnapshot{{{kUuid, kDevice, "f", 1, 2, core::FileTransferState::cancelled, "/l", 3}}});
  ASSERT_EQ(snapshot.transfer->transfers.size(), 1u);
  EXPECT_EQ(snapshot.transfer->kind, 4);
  const auto& entry = snapshot.transfer->transfers[0];
  EXPECT_EQ(entry.transfer_id, kUuidText);
  EXPECT_EQ(entry.origin_device_id, kDeviceText);
  EXPECT_EQ(entry.state, "cancelled");
  EXPECT_EQ(entry.landed_path, "/l");
  EXPECT_EQ(entry.size_bytes, 1u);
  EXPECT_EQ(entry.transferred_bytes, 2u);
}

TEST(Convert, MediaRecords) {
  core::VideoStats vs{1, 2, 3, 4, 5, 6, 7};
  auto stopped = to_bridge_event(ev::MirrorChanged{{{core::MirrorPhase::stopped, protocol::MirrorStopReason::locked},
                                                    core::MirrorRole::viewer, kDevice, kUuid, true, false, {true, true}, vs}});
  ASSERT_TRUE(stopped.mirror.has_value());
  EXPECT_EQ(stopped.mirror->state, "stopped");
  EXPECT_EQ(stopped.mirror->reason, "locked");
  EXPECT_EQ(stopped.mirror->role, "viewer");
  EXPECT_EQ(stopped.mirror->peer_device_id, kDeviceText);
  EXPECT_EQ(stopped.mirror->session_id, kUuidText);
  EXPECT_TRUE(stopped.mirror->wants_control);
  EXPECT_FALSE(stopped.mirror->control);
  EXPECT_TRUE(stopped.mirror->input_locked && stopped.mirror->input_typing);
  EXPECT_EQ(stopped.mirror->stats.lag_ms, 7u);
  EXPECT_EQ(stopped.mirror->stats.width, 4u);

  // A live view keeps no reason, even one left in the value.
  auto live = to_bridge_event(
      ev::MirrorChanged{{{core::MirrorPhase::live, protocol::MirrorStopReason::locked}, {}, {}, {}, false, false, {}, {}}});
  EXPECT_EQ(live.mirror->state, "live");
  EXPECT_EQ(live.mirror->reason, "");
  EXPECT_EQ(live.mirror->role, "");
  EXPECT_EQ(live.mirror->peer_device_id, "");
  EXPECT_EQ(live.mirror->session_id, "");

  auto webcam = to_bridge_event(ev::WebcamChanged{{{core::WebcamPhase::live, {}}, {}, {}, {}, {}, vs}});
  ASSERT_TRUE(webcam.webcam.has_value());
  EXPECT_EQ(webcam.webcam->state, "live");
  EXPECT_EQ(webcam.webcam->role, "");
  EXPECT_EQ(webcam.webcam->facing, "");
  EXPECT_EQ(webcam.webcam->stats.frames, 1u);
  auto facing = to_bridge_event(ev::WebcamChanged{{{core::WebcamPhase::stopped, protocol::WebcamStopReason::camera_taken},
                                                   core::WebcamRole::camera, kDevice, kUuid, core::CameraFacing::back, vs}});
  EXPECT_EQ(facing.webcam->reason, "camera_taken");
  EXPECT_EQ(facing.webcam->role, "camera");
  EXPECT_EQ(facing.webcam->facing, "back");

  auto speaker = to_bridge_event(
      ev::SpeakerChanged{{{core::SpeakerPhase::stopped, protocol::SpeakerStopReason::focus_lost}, core::SpeakerRole::source, kDevice, {8, 9, 10}}});
  ASSERT_TRUE(speaker.speaker.has_value());
  EXPECT_EQ(speaker.speaker->state, "stopped");
  EXPECT_EQ(speaker.speaker->reason, "focus_lost");
  EXPECT_EQ(speaker.speaker->role, "source");
  EXPECT_EQ(speaker.speaker->depth_ms, 9u);

  auto bt = to_bridge_event(ev::BluetoothSpeakerChanged{{kDevice, protocol::BluetoothSpeakerState::streaming, {}, {}, 123456}});
  ASSERT_TRUE(bt.bluetooth_speaker.has_value());
  EXPECT_EQ(bt.bluetooth_speaker->state, "streaming");
  EXPECT_EQ(bt.bluetooth_speaker->adapter_address, "");
  EXPECT_FALSE(bt.bluetooth_speaker->window_closes_at_ms.has_value());
  EXPECT_EQ(bt.bluetooth_speaker->confirm_passkey, 123456u);
}

// Events whose content is one text field.
TEST(Convert, TextEvents) {
  struct Row {
    CoreEvent event;
    K kind;
    std::string text;
    uint32_t number = 0;
  };
  const std::vector<Row> rows = {
      {ev::LifecycleChanged{core::LifecycleState::panicking}, K::LifecycleChanged, "panicking"},
      {ev::OutboxRecovered{7}, K::OutboxRecovered, "", 7},
      {ev::DeliveryChanged{kUuid, {core::DeliveryState::Kind::failed, core::DeliveryFailure::revoked}}, K::DeliveryChanged, kUuidText + ":failed"},
      {ev::DeliveryChanged{kUuid, {core::DeliveryState::Kind::read, {}}}, K::DeliveryChanged, kUuidText + ":read"},
      {ev::InboundChanged{kUuid, core::InboundOutcome::duplicate}, K::InboundChanged, kUuidText + ":duplicate"},
      {ev::Error{CoreErrorCode::needs_direct_path}, K::Error, "needs_direct_path"},
      {ev::InitializationFailed{core::InitializationStage::lan_transport, CoreErrorCode::storage}, K::InitializationFailed, "lan_transport"},
      {ev::SpeakerOutputSilent{kDevice}, K::SpeakerOutputSilent, kDeviceText},
      {ev::LockedByPeer{kDevice}, K::LockedByPeer, kDeviceText},
      {ev::WebcamSinkChanged{core::SinkStatus::busy}, K::WebcamSinkChanged, "busy"},
      {ev::MicrophoneSinkChanged{core::SinkStatus::not_installed}, K::MicrophoneSinkChanged, "not_installed"},
      {ev::MirrorViewerChanged{core::MirrorViewerStatus::no_viewer}, K::MirrorViewerChanged, "no_viewer"},
      {ev::NetworkAccountRefused{core::AccountRefusalReason::rate_limited}, K::NetworkAccountRefused, "rate_limited"},
      {ev::NetworkAccountRefused{core::AccountRefusalReason::invalid_proof}, K::NetworkAccountRefused, "invalid_id_proof"},
      {ev::NetworkAccountRefused{static_cast<core::AccountRefusalReason>(200)}, K::NetworkAccountRefused, "unavailable"},
      {ev::CodingControlRefused{kDevice, "s", core::CodingControlOutcome::paused}, K::CodingControlRefused, "paused"},
      {ev::CodingEnrolled{kDevice, true}, K::CodingEnrolled, "enrolled"},
      {ev::CodingEnrolled{kDevice, false}, K::CodingEnrolled, "forgotten"},
      {ev::Ready{}, K::Ready, ""},
      {ev::Stopped{}, K::Stopped, ""},
      {ev::PanicActionRequired{core::PanicAction::complete}, K::PanicActionRequired, ""},
  };
  for (const auto& r : rows) {
    auto b = to_bridge_event(r.event);
    EXPECT_EQ(b.kind, r.kind) << payload_of(r.event);
    EXPECT_EQ(b.text, r.text) << payload_of(r.event);
    EXPECT_EQ(b.number, r.number);
  }
  // The daemon's JSON keeps its own name for a refused identity proof; read back, it gives the
  // UI's name as well.
  const CoreEvent refused = ev::NetworkAccountRefused{core::AccountRefusalReason::invalid_proof};
  EXPECT_NE(payload_of(refused).find(R"("reason":"invalid_proof")"), std::string::npos) << payload_of(refused);
  auto read = decode_daemon_event(payload_of(refused));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(to_bridge_event(*read).text, "invalid_id_proof");
  // Ready and Stopped carry nothing else: after the action byte the kind, the empty text,
  // number 0 and fifteen absent parts, 27 bytes.
  EXPECT_EQ(bytes_of(to_bridge_event(ev::Ready{})).size(), 28u);
  EXPECT_EQ(bytes_of(to_bridge_event(ev::Stopped{})).size(), 28u);

  auto enrolled = to_bridge_event(ev::CodingEnrolled{kDevice, false});
  ASSERT_TRUE(enrolled.coding.has_value());
  EXPECT_EQ(enrolled.coding->peer_device_id, kDeviceText);
  EXPECT_TRUE(enrolled.coding->session_id.empty() && enrolled.coding->bytes.empty() && enrolled.coding->json.empty());
}

TEST(Convert, PairingGroupsConversationsAndClipboard) {
  auto sas = to_bridge_event(ev::PairingSasReady{kUuid, {{"apple", "brave", "cedar", "delta", "ember", "frost"}, "0123456789"}});
  EXPECT_EQ(sas.kind, K::PairingInviteReady);
  ASSERT_TRUE(sas.pairing.has_value());
  EXPECT_EQ(sas.pairing->kind, 2);
  EXPECT_EQ(sas.pairing->session_id, kUuidText);
  EXPECT_EQ(sas.pairing->words, (std::vector<std::string>{"apple", "brave", "cedar", "delta", "ember", "frost"}));
  EXPECT_EQ(sas.pairing->decimal, "0123456789");

  struct Row {
    CoreEvent event;
    int32_t kind;
    std::string detail, reason;
    size_t devices;
  };
  const std::vector<Row> rows = {
      {ev::PairingInviteReady{kUuid, "kv1:x", 6}, 0, "", "", 0},
      {ev::PairingStateChanged{kUuid, core::PairingState::awaiting_sas}, 1, "awaiting_sas", "", 0},
      {ev::PairingCompleted{kUuid, summary()}, 3, "", "", 1},
      {ev::PairingFailed{kUuid, core::PairingFailureReason::clock_skew}, 4, "", "clock_skew", 0},
      {ev::TrustedDevicesSnapshot{{summary(), summary()}}, 5, "", "", 2},
      {ev::CapabilityChanged{kUuid, kUuid, summary()}, 5, "", "", 1},
      {ev::PairingJoinRequested{kUuid, "android"}, 7, "android", "", 0},
  };
  for (const auto& r : rows) {
    auto b = to_bridge_event(r.event);
    EXPECT_EQ(b.kind, K::PairingInviteReady);
    ASSERT_TRUE(b.pairing.has_value());
    EXPECT_EQ(b.pairing->kind, r.kind) << payload_of(r.event);
    EXPECT_EQ(b.pairing->detail, r.detail);
    EXPECT_EQ(b.pairing->reason, r.reason);
    EXPECT_EQ(b.pairing->devices.size(), r.devices);
  }
  auto invite = to_bridge_event(ev::PairingInviteReady{kUuid, "kv1:x", 6});
  EXPECT_EQ(invite.pairing->qr_token, "kv1:x");
  EXPECT_EQ(invite.pairing->expires_at_ms, 6u);

  auto reach = to_bridge_event(ev::ReachabilitySnapshot{
      {{kDevice, shared::PeerReach::NoTailnetHere, wire::DeviceReachabilityV1{"10.0.0.7", 45817},
        wire::PresenceBeaconV1{kDevice, 2, 80, true, {}, 11}},
       {kDevice, shared::PeerReach::LocalNetwork, {}, {}}},
      true});
  EXPECT_EQ(reach.pairing->kind, 6);
  EXPECT_TRUE(reach.pairing->local_on_tailnet);
  ASSERT_EQ(reach.pairing->peers.size(), 2u);
  const auto& p0 = reach.pairing->peers[0];
  EXPECT_EQ(p0.reach, "no_tailnet_here");
  EXPECT_EQ(p0.presence_state, "locked");
  EXPECT_EQ(p0.battery_percent, 80u);
  EXPECT_EQ(p0.charging, true);
  EXPECT_FALSE(p0.metered.has_value());
  EXPECT_EQ(p0.address, "10.0.0.7");
  EXPECT_EQ(p0.port, 45817);
  const auto& p1 = reach.pairing->peers[1];
  EXPECT_EQ(p1.reach, "local_network");
  EXPECT_EQ(p1.presence_state, "");
  EXPECT_FALSE(p1.battery_percent.has_value());
  EXPECT_EQ(p1.address, "");
  EXPECT_EQ(p1.port, 0);
  // An address is shown in its canonical form, as the daemon's JSON carries it.
  ev::ReachabilitySnapshot v6{{{kDevice, shared::PeerReach::Tailnet, wire::DeviceReachabilityV1{"2001:DB8:0:0:0:0:0:1", 1}, {}}}, false};
  EXPECT_EQ(to_bridge_event(v6).pairing->peers[0].address, "2001:db8::1");
  EXPECT_EQ(bytes_of(to_bridge_event(v6)), bytes_of(to_bridge_event(*decode_daemon_event(payload_of(v6)))));

  DeviceId other = kDevice;
  other[33] ^= 1;
  auto groups = to_bridge_event(ev::GroupsSnapshot{{{kUuid, "G", 1, kDevice, 2, kDevice,
                                                     {{kDevice, protocol::GroupMemberState::joined, 3, kDevice},
                                                      {other, protocol::GroupMemberState::removed, 3, kDevice}}}}});
  EXPECT_EQ(groups.kind, K::GroupsSnapshot);
  ASSERT_EQ(groups.groups->groups.size(), 1u);
  EXPECT_EQ(groups.groups->kind, 0);
  EXPECT_EQ(groups.groups->groups[0].joined_members, (std::vector<std::string>{kDeviceText}));
  EXPECT_EQ(groups.groups->groups[0].removed_members, (std::vector<std::string>{protocol::device_id_text(other)}));
  EXPECT_EQ(groups.groups->groups[0].created_at_ms, 2u);
  auto messages = to_bridge_event(ev::GroupMessagesSnapshot{kUuid, {{kUuid, kUuid, kDevice, 4, "b"}}});
  EXPECT_EQ(messages.groups->kind, 1);
  EXPECT_EQ(messages.groups->group_id, kUuidText);
  ASSERT_EQ(messages.groups->messages.size(), 1u);
  EXPECT_EQ(messages.groups->messages[0].sender_device_id, kDeviceText);
  EXPECT_EQ(messages.groups->messages[0].body, "b");

  core::DirectMessageView dm{{kUuid, kUuid, kDevice, 9, "hi"}, core::MessageDirection::inbound,
                             {core::DeliveryState::Kind::failed, core::DeliveryFailure::expired}};
  auto changed = to_bridge_event(ev::DirectMessageChanged{dm});
  EXPECT_EQ(changed.kind, K::DirectConversationsSnapshot);
  EXPECT_EQ(changed.conversations->kind, 2);
  EXPECT_EQ(changed.conversations->conversation_id, kUuidText);
  ASSERT_EQ(changed.conversations->messages.size(), 1u);
  EXPECT_EQ(changed.conversations->messages[0].direction, "inbound");
  EXPECT_EQ(changed.conversations->messages[0].delivery_state, "failed");
  auto snapshot = to_bridge_event(ev::DirectMessagesSnapshot{{kUuid, {dm, dm}}});
  EXPECT_EQ(snapshot.conversations->kind, 1);
  EXPECT_EQ(snapshot.conversations->messages.size(), 2u);
  auto conversations = to_bridge_event(
      ev::DirectConversationsSnapshot{{{kUuid, kDevice, core::ConversationState::incompatible, 7}}});
  EXPECT_EQ(conversations.conversations->kind, 0);
  ASSERT_EQ(conversations.conversations->conversations.size(), 1u);
  EXPECT_EQ(conversations.conversations->conversations[0].state, "incompatible");

  auto clip = to_bridge_event(ev::ClipboardReceived{{kUuid, kDevice, true, "t", 1, 2}, false});
  EXPECT_EQ(clip.kind, K::ClipboardReceived);
  EXPECT_EQ(clip.text, "");
  ASSERT_EQ(clip.clipboard->size(), 1u);
  EXPECT_EQ(clip.clipboard->at(0).post_id, kUuidText);
  EXPECT_EQ(to_bridge_event(ev::ClipboardReceived{{}, true}).text, "sensitive");

  auto profile = to_bridge_event(ev::DeviceProfileChanged{kDevice, "L", true, protocol::DevicePlatform::Windows});
  ASSERT_TRUE(profile.device_profile.has_value());
  EXPECT_EQ(profile.device_profile->platform, "windows");
  EXPECT_EQ(profile.device_profile->device_id, kDeviceText);

  auto switches = to_bridge_event(ev::PathSwitchesSnapshot{{{core::PathSwitch::hole_punching, false}}});
  EXPECT_EQ(switches.kind, K::PathSwitchesSnapshot);
  ASSERT_EQ(switches.services->entries.size(), 1u);
  EXPECT_EQ(switches.services->entries[0].name, "hole_punching");
  EXPECT_EQ(switches.services->entries[0].status, "disabled");
}

TEST(Convert, DeviceEntry) {
  auto d = device_entry(summary());
  EXPECT_EQ(d.contact_id, kUuidText);
  EXPECT_EQ(d.device_id, kDeviceText);
  EXPECT_EQ(d.short_code, device_short_code(kDevice));
  EXPECT_EQ(d.device_label, "Desk");
  EXPECT_EQ(d.device_platform, "android");
  EXPECT_EQ(d.paired_at_ms, 5u);
  EXPECT_EQ(d.inbound_capabilities, (std::vector<uint8_t>{0, 18}));  // message, microphone
  EXPECT_TRUE(d.outbound_capabilities.empty());
  RawSummary bare;
  bare.device_id = kDevice;
  bare.outbound_capabilities = {Capability::screen_view, Capability::coding_sessions};
  auto b = device_entry(bare);
  EXPECT_EQ(b.device_label, "");
  EXPECT_EQ(b.device_platform, "unknown");
  EXPECT_EQ(b.contact_id, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(b.outbound_capabilities, (std::vector<uint8_t>{5, 17}));
}

// A view text is the daemon's JSON of the event's field, byte for byte: the event's JSON is the
// tag, the field's key and the text.
TEST(Convert, ViewTextsAreTheDaemonsJsonOfTheField) {
  struct Row {
    CoreEvent event;
    std::string key;
    std::string (*text)(const BridgeEvent&);
  };
  auto text = [](const BridgeEvent& b) { return b.text; };
  auto hotspot = [](const BridgeEvent& b) { return b.hotspot_json.value_or("<absent>"); };
  auto unlock = [](const BridgeEvent& b) { return b.unlock_json.value_or("<absent>"); };
  auto account = [](const BridgeEvent& b) { return b.account_json.value_or("<absent>"); };
  auto coding = [](const BridgeEvent& b) { return b.coding ? b.coding->json : std::string("<absent>"); };
  std::vector<Row> rows;
  for (const auto& [event, golden] : goldens()) {
    std::visit([&](const auto& e) {
      using T = std::decay_t<decltype(e)>;
      if constexpr (std::is_same_v<T, ev::AccountDevices>) rows.push_back({e, "devices", account});
      else if constexpr (std::is_same_v<T, ev::NetworkAccount>) rows.push_back({e, "account", account});
      else if constexpr (std::is_same_v<T, ev::CodingSessionsChanged>) rows.push_back({e, "sessions", coding});
      else if constexpr (std::is_same_v<T, ev::HotspotAnnounceKeys>) rows.push_back({e, "keys", hotspot});
      else if constexpr (std::is_same_v<T, ev::HotspotNetworks>) rows.push_back({e, "networks", hotspot});
      else if constexpr (std::is_same_v<T, ev::UnlockChanged>) rows.push_back({e, "view", unlock});
      else if constexpr (std::is_same_v<T, ev::SessionLockChanged>) rows.push_back({e, "views", text});
      else if constexpr (std::is_same_v<T, ev::MicrophoneChanged>) rows.push_back({e, "view", text});
      else if constexpr (std::is_same_v<T, ev::HotspotChanged>) rows.push_back({e, "view", hotspot});
    }, event);
  }
  ASSERT_EQ(rows.size(), 9u);
  rows.push_back({ev::AccountDevices{}, "devices", account});
  rows.push_back({ev::SessionLockChanged{}, "views", text});
  rows.push_back({ev::UnlockChanged{{false, {}}}, "view", unlock});
  rows.push_back({ev::HotspotChanged{}, "view", hotspot});
  rows.push_back({ev::CodingSessionsChanged{{{"p", {"s\"1", "t", "T\n", "", "/\\", 0, {}, "\x01", false, 0, 0}}}}, "sessions", coding});
  for (const auto& r : rows) {
    std::string json = payload_of(r.event);
    std::string prefix = json.substr(0, json.find(',') + 1) + "\"" + r.key + "\":";
    EXPECT_EQ(prefix + r.text(to_bridge_event(r.event)) + "}", json);
  }
  EXPECT_EQ(to_bridge_event(ev::AccountDevices{}).account_json, "[]");
  EXPECT_EQ(to_bridge_event(ev::SessionLockChanged{}).text, "[]");
}

std::vector<std::pair<CoreEvent, std::string>> record_cases() {
  std::array<uint8_t, 32> nonce{};
  nonce[0] = 255;
  nonce[31] = 1;
  std::string n = "[255";
  for (int i = 1; i < 31; ++i) n += ",0";
  n += ",1]";
  const std::string d = "\"" + kDeviceText + "\"";
  return {
      {ev::UnlockSignRequested{kDevice, nonce, {0, 7}, std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}},
       R"({"nearby":[1,2,3,4,5,6,7,8],"nonce":)" + n + R"(,"peer":)" + d + R"(,"statement":[0,7]})"},
      {ev::UnlockSignRequested{kDevice, nonce, {}, {}}, R"({"nearby":null,"nonce":)" + n + R"(,"peer":)" + d + R"(,"statement":[]})"},
      {ev::UnlockKeyForgotten{kDevice}, R"({"peer":)" + d + "}"},
      {ev::CodingSignRequested{kDevice, "s", nonce, {9}}, R"({"nonce":)" + n + "}"},
      {ev::CodingAttention{kDevice, "s", true, "q\"b\\n\nu\x01", "Tool", "/src"},
       R"({"folder":"/src","text":"q\"b\\n\nu\u0001","tool_name":"Tool","urgent":true})"},
      {ev::CodingViewChanged{kDevice, "s", core::CodingViewState::needs_direct_path, true, 5, {1, 18446744073709551615u}},
       R"({"controlling":true,"held":[1,18446744073709551615],"lease_until_ms":5,"state":"needs_direct_path"})"},
      {ev::CodingViewChanged{kDevice, "s", core::CodingViewState::attaching, false, 0, {}},
       R"({"controlling":false,"held":[],"lease_until_ms":0,"state":"attaching"})"},
      {ev::HotspotRequested{kDevice, "Phone", true}, R"({"manual":true,"peer_device_id":)" + d + R"(,"peer_label":"Phone"})"},
      {ev::HotspotRequested{kDevice, {}, false}, R"({"manual":false,"peer_device_id":)" + d + R"(,"peer_label":null})"},
      {ev::NetworkGoogleStarted{"n", "sc", "https://x/?a=b&c=d"},
       R"({"authorize_url":"https://x/?a=b&c=d","nonce":"n","server_client_id":"sc"})"},
      {ev::NetworkGoogleStarted{"n", {}, {}}, R"({"authorize_url":null,"nonce":"n","server_client_id":null})"},
  };
}

std::string record_of(const BridgeEvent& b) {
  if (b.unlock_json) return *b.unlock_json;
  if (b.hotspot_json) return *b.hotspot_json;
  if (b.account_json) return *b.account_json;
  if (b.coding) return b.coding->json;
  return "<none>";
}

// Python's json.dumps with sorted keys, compact separators and no ASCII escaping writes every
// record text back unchanged.
TEST(Convert, RecordTextsInSortedKeyOrderAsPythonWritesThem) {
  std::string lines;
  for (const auto& [event, want] : record_cases()) {
    auto got = record_of(to_bridge_event(event));
    EXPECT_EQ(got, want);
    lines += got + "\n";
  }
  std::string in = ::testing::TempDir() + "/record-texts.txt";
  std::ofstream(in, std::ios::binary) << lines;
  std::string cmd = "python3 -c 'import json,sys\n"
                    "for line in sys.stdin.buffer.read().decode().split(\"\\n\")[:-1]:\n"
                    "  again = json.dumps(json.loads(line), sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False)\n"
                    "  print(\"same\" if again == line else \"differs: \" + line)' < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::string same;
  for (size_t i = 0; i < record_cases().size(); ++i) same += "same\n";
  EXPECT_EQ(out, same);
}

// How text values are written inside record and view texts.
TEST(Convert, EscapeTable) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},         {"\n", R"(\n)"},      {"\x01", R"(\u0001)"},
      {"\b\t\f\r", R"(\b\t\f\r)"}, {"\x1f", R"(\u001f)"}, {"/", "/"},           {"\x7f", "\x7f"},
      {"é😀", "é😀"},          {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // ill-formed UTF-8 becomes U+FFFD
  };
  for (const auto& [raw, written] : rows) {
    auto b = to_bridge_event(ev::NetworkGoogleStarted{raw, {}, {}});
    EXPECT_EQ(*b.account_json, R"({"authorize_url":null,"nonce":")" + written + R"(","server_client_id":null})") << raw;
    auto networks = to_bridge_event(ev::HotspotNetworks{{{raw, "n"}}});
    EXPECT_EQ(*networks.hotspot_json, R"([{"id":")" + written + R"(","name":"n"}])") << raw;
  }
  // Keys in ascending byte order, a key that is a prefix of another first.
  EXPECT_EQ(record_text({{"b", "1"}, {"ab", "2"}, {"a", "3"}, {"B", "4"}}), R"({"B":4,"a":3,"ab":2,"b":1})");
  EXPECT_EQ(record_text({}), "{}");
}


// The list conversions on the cases that shape their output: empty lists, a group whose members
// are all removed, peers without presence, battery or address, and address texts (IPv6 in its
// compressed form, an IPv4-mapped address with its dotted tail).
TEST(Convert, ListConversionTable) {
  EXPECT_TRUE(to_bridge_event(ev::TransfersSnapshot{{}}).transfer->transfers.empty());
  EXPECT_TRUE(to_bridge_event(ev::GroupsSnapshot{{}}).groups->groups.empty());
  EXPECT_TRUE(to_bridge_event(ev::GroupMessagesSnapshot{kUuid, {}}).groups->messages.empty());
  EXPECT_TRUE(to_bridge_event(ev::ReachabilitySnapshot{{}, false}).pairing->peers.empty());
  EXPECT_TRUE(to_bridge_event(ev::PathSwitchesSnapshot{{}}).services->entries.empty());
  EXPECT_TRUE(to_bridge_event(ev::DirectConversationsSnapshot{{}}).conversations->conversations.empty());
  EXPECT_TRUE(to_bridge_event(ev::TrustedDevicesSnapshot{{}}).pairing->devices.empty());

  DeviceId a = kDevice, b = kDevice;
  a[33] ^= 1;
  b[33] ^= 2;
  auto removed = to_bridge_event(ev::GroupsSnapshot{{{kUuid, "G", 1, kDevice, 2, kDevice,
                                                      {{b, protocol::GroupMemberState::removed, 3, kDevice},
                                                       {a, protocol::GroupMemberState::removed, 4, kDevice}}}}});
  ASSERT_EQ(removed.groups->groups.size(), 1u);
  EXPECT_TRUE(removed.groups->groups[0].joined_members.empty());
  EXPECT_EQ(removed.groups->groups[0].removed_members,
            (std::vector<std::string>{protocol::device_id_text(b), protocol::device_id_text(a)}));

  // A presence without battery still carries charging and metered.
  auto unknown_battery = to_bridge_event(ev::ReachabilitySnapshot{
      {{kDevice, shared::PeerReach::Relayed, {}, wire::PresenceBeaconV1{kDevice, 1, {}, false, true, 5}}}, false});
  const auto& p = unknown_battery.pairing->peers.at(0);
  EXPECT_EQ(p.presence_state, "idle");
  EXPECT_FALSE(p.battery_percent.has_value());
  EXPECT_EQ(p.charging, false);
  EXPECT_EQ(p.metered, true);
  EXPECT_EQ(p.address, "");
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.reach, "relayed");

  struct Address {
    std::string in, out;
  };
  const std::vector<Address> addresses = {
      {"10.0.0.7", "10.0.0.7"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},         // no run of two
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::ffff:10.0.0.7", "::ffff:10.0.0.7"},
      {"::FFFF:a00:7", "::ffff:10.0.0.7"},
  };
  for (const auto& c : addresses) {
    ev::ReachabilitySnapshot e{{{kDevice, shared::PeerReach::Direct, wire::DeviceReachabilityV1{c.in, 443}, {}}}, false};
    BridgeEvent converted = to_bridge_event(e);
    const auto& peer = converted.pairing->peers.at(0);
    EXPECT_EQ(peer.address, c.out) << c.in;
    EXPECT_EQ(peer.port, 443) << c.in;
    EXPECT_EQ(peer.presence_state, "") << c.in;
    EXPECT_FALSE(peer.charging.has_value()) << c.in;
    EXPECT_FALSE(peer.metered.has_value()) << c.in;
  }

  auto on = to_bridge_event(ev::PathSwitchesSnapshot{{{core::PathSwitch::hole_punching, true},
                                                       {core::PathSwitch::coding_sessions_relay, false}}});
  ASSERT_EQ(on.services->entries.size(), 2u);
  EXPECT_EQ(on.services->entries[0].name, "hole_punching");
  EXPECT_EQ(on.services->entries[0].status, "running");
  EXPECT_EQ(on.services->entries[0].restarts, 0u);
  EXPECT_TRUE(on.services->entries[0].enabled);
  EXPECT_EQ(on.services->entries[1].name, "coding_sessions_relay");
  EXPECT_EQ(on.services->entries[1].status, "disabled");
  EXPECT_FALSE(on.services->entries[1].enabled);
}

}  // namespace
}  // namespace korvane::bridge
