// One filled value of every core event variant (optionals present) with the daemon's golden JSON
// of it, for the event JSON tests and the bridge library's conversion tests.
#pragma once

#include <korvane/core/event.hpp>
#include <korvane/protocol/device_id.hpp>

#include <string>
#include <utility>
#include <vector>

namespace korvane::daemon::event_fixtures {

using namespace core;
namespace ev = core::events;
using protocol::Capability;

// The lambda runs once to initialise the constant, and inline makes it one object however many
// test sources include this header. The 34 bytes all differ from one another, so an id written
// with two bytes swapped, shifted or cut short cannot give the same text.
inline const DeviceId kDevice = [] {
  // The first two bytes are fixed and the remaining ones start as zero until the loop fills them.
  // The reading tests count an all-zero id as invalid, which is why the fixtures need a real value
  // here.
  DeviceId d{0x12, 0x20};
  // The loop starts at 2 to leave the two leading bytes alone. Byte 2 becomes 14 and byte 33
  // becomes 231, so each product still fits in eight bits and the cast drops nothing.
  for (int i = 2; i < 34; ++i) d[i] = static_cast<uint8_t>(i * 7);
  return d;
}();
// Each byte repeats one hex digit, counting up from 00 to ff, so a misplaced byte is easy to spot
// in a failure message. The text form is spelled out by hand in expand, so a change to these bytes
// must be made there too.
inline const Uuid kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// "$D" stands for the device id's quoted text, "$U" for the UUID's.
inline std::string expand(std::string golden) {
  // The device id's text comes from the protocol library's own formatter, so the goldens check
  // where an id appears and not how it is spelled. The quotes are part of the replacement, which
  // is why the goldens write $D without quotes around it.
  const std::string d = "\"" + protocol::device_id_text(kDevice) + "\"";
  // Unlike the device id, this text is a literal, so the goldens do check the UUID's spelling:
  // lower-case digits, with hyphens after 8, 12, 16 and 20 of them. It must stay equal to kUuid.
  const std::string u = "\"00112233-4455-6677-8899-aabbccddeeff\"";
  // Each search starts again from the front, so the loop ends only because the inserted text does
  // not contain the marker itself. The 2 is the marker's length. A golden with no marker passes
  // through unchanged, and a marker inside a longer text, such as a file name, would be replaced
  // as well.
  for (size_t at; (at = golden.find("$D")) != std::string::npos;) golden.replace(at, 2, d);
  // This is a second pass over the result of the first. The inserted text holds hex digits,
  // hyphens and quotes but no dollar sign, so each round removes one marker and adds none.
  for (size_t at; (at = golden.find("$U")) != std::string::npos;) golden.replace(at, 2, u);
  return golden;
}

// Three goldens embed this value: the completed pairing, the trusted device list and the
// capability change. The value form test also takes a copy and empties some of its fields. Its
// text is summary_json in goldens, so the two must be changed together.
inline RawSummary summary() {
  RawSummary s;
  s.contact_id = kUuid;
  s.device_id = kDevice;
  // The label must not be empty here, because the writer turns an empty label into null. The value
  // form test clears this field to show that case.
  s.device_label = "Desk";
  // The platform is held as a plain number, and the golden expects the name "Android" for 2. The
  // pair therefore pins down the mapping from number to name, not just the copying of a field.
  s.device_platform = 2;
  s.paired_at_ms = 5;
  // The outbound list is left untouched, so the same golden shows a filled list, written as
  // message then microphone, and an empty one, written as [] and not as null.
  s.inbound_capabilities = {Capability::message, Capability::microphone};
  return s;
}

// One fully populated value of every variant (optionals present), with its golden text.
inline std::vector<std::pair<CoreEvent, std::string>> goldens() {
  // The webcam and mirror goldens both splice this text in after their "stats" member. Those raw
  // strings stop just before the value and an ordinary literal adds the closing braces, so this
  // text must remain a complete object.
  const std::string stats7 = R"({"frames":1,"fps":2,"kbps":3,"width":4,"height":5,"dropped":6,"lag_ms":7})";
  // The values are given by position, so they follow the declared order of the members: frames is
  // 1, fps is 2, and so on to lag_ms at 7. As no two are equal, a writer that mixes up two members
  // fails the comparison.
  VideoStats vs{1, 2, 3, 4, 5, 6, 7};
  // This is the text of summary(), written as two adjacent raw strings that join with nothing
  // between them. The markers may stay in it, because the tests call expand on the whole golden
  // after this piece has been spliced in.
  const std::string summary_json =
      R"({"contact_id":$U,"device_id":$D,"device_label":"Desk","device_platform":"Android","paired_at_ms":5,)"
      R"("inbound_capabilities":["message","microphone"],"outbound_capabilities":[]})";
  // In this ordinary literal the text is five characters: a, a quote, b, a line feed and c. It
  // makes the writer escape both a quote and a control character inside a nested entry.
  ClipboardEntryView clip{kUuid, kDevice, true, "a\"b\nc", 1, 2};
  // In a raw string the backslashes stay as typed, so the golden holds the two-character escapes
  // \" and \n that the writer has to produce. The clipboard snapshot uses this text as a list
  // element and the received event uses it as a member.
  const std::string clip_json =
      R"({"post_id":$U,"origin_device_id":$D,"is_local":true,"text":"a\"b\nc","created_at_ms":1,"expires_at_ms":2})";
  // The inner braces fill the message itself in the order id, conversation, sender, time and body,
  // followed by the direction and the delivery state. A failed state is chosen because it is the
  // one that carries a second value, the failure.
  DirectMessageView dm{{kUuid, kUuid, kDevice, 9, "hi"}, MessageDirection::inbound,
                       {DeliveryState::Kind::failed, DeliveryFailure::no_route}};
  // A failed delivery is written as an object holding its failure, while the delivery change
  // golden further down shows the delivered state as a bare string. Readers have to accept both
  // shapes for the same member.
  const std::string dm_json =
      R"({"message":{"id":$U,"conversation_id":$U,"sender":$D,"created_at_ms":9,"body":"hi"},)"
      R"("direction":"inbound","delivery_state":{"failed":"no_route"}})";
  // The empty braces set all 32 bytes to zero. Without them the array would hold indeterminate
  // values and the golden could not be predicted.
  std::array<uint8_t, 32> nonce{};
  // 255 is the largest byte value, so a writer that treated bytes as signed would print -1 here.
  // The hostile text test also looks for the opening "[255," to build a value out of range and
  // arrays one entry too long or too short.
  nonce[0] = 255;
  std::string nonce_json = "[255";
  // The first entry is already in the text, so counting from 1 to 31 adds 31 zeros and gives 32
  // numbers in all, the length of the nonce array. The unlock and coding sign requests share the
  // result.
  for (int i = 1; i < 32; ++i) nonce_json += ",0";
  nonce_json += "]";
  // The last pair of braces zeroes the key, so only the byte set on the next line differs from
  // zero.
  HotspotAnnounceEntry key{kDevice, "Phone", {}};
  // A byte made of two letters shows that the hex digits are written in lower case with the high
  // half first.
  key.key[0] = 0xab;
  // This event writes its key as one hex string, unlike the nonces, which are arrays of numbers.
  // Two digits plus 62 zeros make 64 digits, which is 32 bytes. The string constructor takes the
  // count first and the character second.
  std::string key_hex = "ab" + std::string(62, '0');

  // The rows must stand in the order of the CoreEvent alternatives, one for each, because the
  // tests compare a row's position with event.index() and its count with kCoreEventVariants. A new
  // variant needs its row at the matching place. Each golden must begin with its "event" member,
  // since the hostile text test finds rows by that prefix, and that test also edits exact pieces
  // of these texts, such as 4294967295 or "size_bytes":10. Changing a value here can therefore
  // mean changing an edit there.
  return {
      {ev::FileOfferReceived{kUuid, kDevice, "пример 😀.txt", 10, 20},
       R"({"event":"file_offer_received","transfer_id":$U,"origin_device_id":$D,"file_name":"пример 😀.txt","size_bytes":10,"expires_at_ms":20})"},
      {ev::FileTransferProgress{kUuid, 1, 2, 3, {TransferEta::Kind::remaining_seconds, 90}},
       R"({"event":"file_transfer_progress","transfer_id":$U,"transferred_bytes":1,"total_bytes":2,"bytes_per_second":3,"eta":{"seconds":90}})"},
      {ev::FileTransferCompleted{kUuid, "/home/a/b.txt"},
       R"({"event":"file_transfer_completed","transfer_id":$U,"path":"/home/a/b.txt"})"},
      {ev::TransfersSnapshot{{{kUuid, kDevice, "f", 1, 2, FileTransferState::cancelled, "", 3}}},
       R"({"event":"transfers_snapshot","transfers":[{"transfer_id":$U,"origin_device_id":$D,"file_name":"f","size_bytes":1,"transferred_bytes":2,"state":"cancelled","landed_path":"","started_at_ms":3}]})"},
      {ev::FileTransferFailed{kUuid}, R"({"event":"file_transfer_failed","transfer_id":$U})"},
      {ev::FileTransferCancelled{kUuid}, R"({"event":"file_transfer_cancelled","transfer_id":$U})"},
      {ev::FileChunkServed{kUuid, 1, 2, UINT64_MAX, TransferEta{TransferEta::Kind::stalled, 0}},
       R"({"event":"file_chunk_served","transfer_id":$U,"served_bytes":1,"total_bytes":2,"bytes_per_second":18446744073709551615,"eta":"stalled"})"},
      {ev::FileOfferReleased{kUuid, "/tmp/x"}, R"({"event":"file_offer_released","transfer_id":$U,"source_path":"/tmp/x"})"},
      {ev::ServicesSnapshot{{{supervisor::ServiceKind::coding_sessions, {supervisor::StatusView::State::restarting, 3}, true},
                             {supervisor::ServiceKind::messaging, {supervisor::StatusView::State::unavailable, 9}, false}}},
       R"({"event":"services_snapshot","services":[{"service":"coding_sessions","enabled":true,"status":{"status":"restarting","attempt":3}},{"service":"messaging","enabled":false,"status":{"status":"unavailable"}}]})"},
      {ev::PathSwitchesSnapshot{{{PathSwitch::coding_sessions_relay, false}}},
       R"({"event":"path_switches_snapshot","switches":[{"switch":"coding_sessions_relay","enabled":false}]})"},
      {ev::ServiceChanged{{supervisor::ServiceKind::lock, {supervisor::StatusView::State::running, 0}, true}},
       R"({"event":"service_changed","service":{"service":"lock","enabled":true,"status":{"status":"running"}}})"},
      {ev::SpeakerChanged{{{SpeakerPhase::stopped, protocol::SpeakerStopReason::bluetooth_off}, SpeakerRole::speaker, kDevice, {1, 2, 3}}},
       R"({"event":"speaker_changed","view":{"state":{"state":"stopped","reason":"bluetooth_off"},"role":"speaker","peer_device_id":$D,"stats":{"frames":1,"depth_ms":2,"underruns":3}}})"},
      {ev::BluetoothSpeakerChanged{{kDevice, protocol::BluetoothSpeakerState::adapter_off, 7, "AA:BB:CC:DD:EE:FF", 0}},
       R"({"event":"bluetooth_speaker_changed","view":{"peer_device_id":$D,"state":"adapter_off","window_closes_at_ms":7,"adapter_address":"AA:BB:CC:DD:EE:FF","confirm_passkey":0}})"},
      {ev::SpeakerOutputSilent{kDevice}, R"({"event":"speaker_output_silent","peer_device_id":$D})"},
      {ev::WebcamChanged{{{WebcamPhase::stopped, protocol::WebcamStopReason::declined}, WebcamRole::viewer, kDevice, kUuid, CameraFacing::back, vs}},
       R"({"event":"webcam_changed","view":{"state":{"state":"stopped","reason":"declined"},"role":"viewer","peer_device_id":$D,"session_id":$U,"facing":"back","stats":)" + stats7 + "}}"},
      {ev::WebcamSinkChanged{SinkStatus::not_installed}, R"({"event":"webcam_sink_changed","status":"not_installed"})"},
      {ev::MicrophoneChanged{{{MicrophonePhase::paused, {}}, MicrophoneRole::listener, kDevice, kUuid, {1, 2, 3, 4}}},
       R"({"event":"microphone_changed","view":{"state":{"state":"paused"},"role":"listener","peer_device_id":$D,"session_id":$U,"stats":{"frames":1,"dropped":2,"depth_ms":3,"underruns":4}}})"},
      {ev::MicrophoneSinkChanged{SinkStatus::unavailable}, R"({"event":"microphone_sink_changed","status":"unavailable"})"},
      {ev::MirrorChanged{{{MirrorPhase::stopped, protocol::MirrorStopReason::decoder_failed}, MirrorRole::shown, kDevice, kUuid, true, false, {true, false}, vs}},
       R"({"event":"mirror_changed","view":{"state":{"state":"stopped","reason":"decoder_failed"},"role":"shown","peer_device_id":$D,"session_id":$U,"wants_control":true,"control":false,"input":{"locked":true,"typing":false},"stats":)" + stats7 + "}}"},
      {ev::MirrorViewerChanged{MirrorViewerStatus::no_viewer}, R"({"event":"mirror_viewer_changed","status":"no_viewer"})"},
      {ev::UnlockChanged{{true, {{kDevice, true, false, true, protocol::UnlockOutcome::not_nearby, 0}}}},
       R"({"event":"unlock_changed","view":{"host_available":true,"peers":[{"peer_device_id":$D,"verifier":true,"enrolled":false,"locked":true,"outcome":"not_nearby","paused_until_ms":0}]}})"},
      {ev::UnlockSignRequested{kDevice, nonce, {0, 255}, std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}},
       R"({"event":"unlock_sign_requested","peer_device_id":$D,"nonce":)" + nonce_json + R"(,"statement":[0,255],"nearby_tag":[1,2,3,4,5,6,7,8]})"},
      {ev::UnlockKeyForgotten{kDevice}, R"({"event":"unlock_key_forgotten","peer_device_id":$D})"},
      {ev::SessionLockChanged{{{"kvdev1x", true, false, true, protocol::SessionLockOutcome::rate_limited}}},
       R"({"event":"session_lock_changed","views":[{"peer_device_id":"kvdev1x","granted":true,"locked":false,"available":true,"last_outcome":"rate_limited"}]})"},
      {ev::LockedByPeer{kDevice}, R"({"event":"locked_by_peer","peer_device_id":$D})"},
      {ev::CodingSessionsChanged{{{"kvdev1y", {"s1", "claude", "Tool", "1.0", "/src", 4, CodingSessionState::needs_you, "approve?", true, 65535, 24}}}},
       R"({"event":"coding_sessions_changed","sessions":[{"peer_device_id":"kvdev1y","entry":{"session_id":"s1","tool":"claude","tool_name":"Tool","tool_version":"1.0","folder":"/src","started_at_ms":4,"state":"needs_you","attention":"approve?","alerts_full":true,"cols":65535,"rows":24}}]})"},
      {ev::CodingViewChanged{kDevice, "s1", CodingViewState::needs_direct_path, true, 5, {1, 2}},
       R"({"event":"coding_view_changed","peer_device_id":$D,"session_id":"s1","state":"needs_direct_path","controlling":true,"lease_until_ms":5,"held":[1,2]})"},
      {ev::CodingOutput{kDevice, "s1", {0, 9, 10, 99, 100, 255}},
       R"({"event":"coding_output","peer_device_id":$D,"session_id":"s1","bytes":[0,9,10,99,100,255]})"},
      {ev::CodingSnapshot{kDevice, "s1", {}}, R"({"event":"coding_snapshot","peer_device_id":$D,"session_id":"s1","screen":[]})"},
      {ev::CodingAttention{kDevice, "s1", true, "tab\there", "T", "/x"},
       R"({"event":"coding_attention","peer_device_id":$D,"session_id":"s1","urgent":true,"text":"tab\there","tool_name":"T","folder":"/x"})"},
      {ev::CodingSignRequested{kDevice, "s1", nonce, {7}},
       R"({"event":"coding_sign_requested","peer_device_id":$D,"session_id":"s1","nonce":)" + nonce_json + R"(,"statement":[7]})"},
      {ev::CodingControlTaken{kDevice, "s1"}, R"({"event":"coding_control_taken","peer_device_id":$D,"session_id":"s1"})"},
      {ev::CodingControlRefused{kDevice, "s1", CodingControlOutcome::bad_signature},
       R"({"event":"coding_control_refused","peer_device_id":$D,"session_id":"s1","outcome":"bad_signature"})"},
      {ev::CodingEnrolled{kDevice, true}, R"({"event":"coding_enrolled","peer_device_id":$D,"enrolled":true})"},
      {ev::HotspotChanged{{{{kDevice, HotspotRole::lender, "Net", {HotspotState::Kind::asking, 12, {}}, 3},
                            {kDevice, HotspotRole::borrower, "N2", {HotspotState::Kind::failed, 0, HotspotFailureReason::declined}, 0},
                            {kDevice, HotspotRole::borrower, "N3", {HotspotState::Kind::silenced, 13, {}}, 0}},
                           HotspotConnectivity::portal, true, false}},
       R"({"event":"hotspot_changed","view":{"links":[{"peer_device_id":$D,"role":"lender","network_name":"Net","state":{"state":"asking","since_ms":12},"bytes":3},)"
       R"({"peer_device_id":$D,"role":"borrower","network_name":"N2","state":{"state":"failed","reason":"declined"},"bytes":0},)"
       R"({"peer_device_id":$D,"role":"borrower","network_name":"N3","state":{"state":"silenced","until_ms":13},"bytes":0}],"connectivity":"portal","announcing":true,"bluetooth_unavailable":false}})"},
      {ev::HotspotNetworks{{{"id1", "Home"}}}, R"({"event":"hotspot_networks","networks":[{"id":"id1","name":"Home"}]})"},
      {ev::HotspotRequested{kDevice, "Phone", true}, R"({"event":"hotspot_requested","peer_device_id":$D,"peer_label":"Phone","manual":true})"},
      {ev::HotspotAnnounceKeys{{key}},
       R"({"event":"hotspot_announce_keys","keys":[{"peer_device_id":$D,"peer_label":"Phone","key":")" + key_hex + R"("}]})"},
      {ev::LifecycleChanged{LifecycleState::recovery_required}, R"({"event":"lifecycle_changed","state":"recovery_required"})"},
      {ev::Ready{}, R"({"event":"ready"})"},
      {ev::OutboxRecovered{4294967295u}, R"({"event":"outbox_recovered","count":4294967295})"},
      {ev::DeliveryChanged{kUuid, {DeliveryState::Kind::delivered, {}}}, R"({"event":"delivery_changed","message_id":$U,"state":"delivered"})"},
      {ev::InboundChanged{kUuid, InboundOutcome::duplicate}, R"({"event":"inbound_changed","message_id":$U,"state":"duplicate"})"},
      {ev::PairingInviteReady{kUuid, "kv1:abc", 6}, R"({"event":"pairing_invite_ready","session_id":$U,"qr_token":"kv1:abc","expires_at_ms":6})"},
      {ev::PairingStateChanged{kUuid, PairingState::channel_established},
       R"({"event":"pairing_state_changed","session_id":$U,"state":"channel_established"})"},
      {ev::PairingSasReady{kUuid, {{"apple", "brave", "cedar", "delta", "ember", "frost"}, "0123456789"}},
       R"({"event":"pairing_sas_ready","session_id":$U,"display":{"words":["apple","brave","cedar","delta","ember","frost"],"decimal":"0123456789"}})"},
      {ev::PairingCompleted{kUuid, summary()}, R"({"event":"pairing_completed","session_id":$U,"trusted_device":)" + summary_json + "}"},
      {ev::PairingFailed{kUuid, PairingFailureReason::unreachable}, R"({"event":"pairing_failed","session_id":$U,"reason":"unreachable"})"},
      {ev::NetworkAccount{{true, "a@b.c", true, 3, true, false, true, 8, {{"kvdev1z", PausedReason::peer_unverified}}, 2, true}},
       R"({"event":"network_account","account":{"signed_in":true,"email":"a@b.c","relay_allowed":true,"devices":3,"server_connected":true,"reachable_anywhere":false,"needs_sign_in_again":true,"verified_until_ms":8,"paused":[{"device_id":"kvdev1z","reason":"peer_unverified"}],"unpaired_members":2,"anywhere_allowed":true}})"},
      {ev::AccountDevices{{{"12D3Koo", AccountDevicePlatform::linux, 1, true, PairedDevice{kDevice, ""}}}},
       R"({"event":"account_devices","devices":[{"peer":"12D3Koo","platform":"linux","linked_at_ms":1,"this_device":true,"paired":[$D,""]}]})"},
      {ev::NetworkGoogleStarted{"n", "sc", "https://x/?a=b&c=d"},
       R"({"event":"network_google_started","nonce":"n","server_client_id":"sc","authorize_url":"https://x/?a=b&c=d"})"},
      {ev::NetworkAccountRefused{AccountRefusalReason::removed}, R"({"event":"network_account_refused","reason":"removed"})"},
      {ev::PairingJoinRequested{kUuid, "android"}, R"({"event":"pairing_join_requested","session_id":$U,"platform":"android"})"},
      {ev::ReachabilitySnapshot{{{kDevice, shared::PeerReach::NoTailnetHere, wire::DeviceReachabilityV1{"10.0.0.7", 45817},
                                  wire::PresenceBeaconV1{kDevice, 3, 80, true, false, 11}}},
                                true},
       R"({"event":"reachability_snapshot","local_on_tailnet":true,"peers":[{"device_id":$D,"reach":"NoTailnetHere","presence":{"origin_device_id":$D,"state":"Background","battery_percent":80,"charging":true,"metered":false,"updated_at_ms":11},"reachable_at":{"address":"10.0.0.7","port":45817}}]})"},
      {ev::TrustedDevicesSnapshot{{summary()}}, R"({"event":"trusted_devices_snapshot","devices":[)" + summary_json + "]}"},
      {ev::GroupsSnapshot{{{kUuid, "G", 1, kDevice, 2, kDevice, {{kDevice, protocol::GroupMemberState::removed, 3, kDevice}}}}},
       R"({"event":"groups_snapshot","groups":[{"group_id":$U,"name":"G","name_at_ms":1,"name_by":$D,"created_at_ms":2,"created_by":$D,"members":[{"device_id":$D,"state":"removed","updated_at_ms":3,"updated_by":$D}]}]})"},
      {ev::GroupMessagesSnapshot{kUuid, {{kUuid, kUuid, kDevice, 4, "b\\"}}},
       R"({"event":"group_messages_snapshot","group_id":$U,"messages":[{"group_id":$U,"message_id":$U,"sender_device_id":$D,"created_at_ms":4,"body":"b\\"}]})"},
      {ev::CapabilityChanged{kUuid, kUuid, summary()},
       R"({"event":"capability_changed","request_id":$U,"update_id":$U,"trusted_device":)" + summary_json + "}"},
      {ev::ClipboardSnapshot{{clip}}, R"({"event":"clipboard_snapshot","entries":[)" + clip_json + "]}"},
      {ev::ClipboardImageOffered{kUuid, kDevice, 5, true},
       R"({"event":"clipboard_image_offered","transfer_id":$U,"origin_device_id":$D,"size_bytes":5,"lazy":true})"},
      {ev::ClipboardReceived{clip, true}, R"({"event":"clipboard_received","entry":)" + clip_json + R"(,"sensitive":true})"},
      {ev::DeviceProfileChanged{kDevice, "L", true, protocol::DevicePlatform::Windows},
       R"({"event":"device_profile_changed","device_id":$D,"label":"L","is_chosen":true,"platform":"Windows"})"},
      {ev::DirectConversationsSnapshot{{{kUuid, kDevice, ConversationState::incompatible, 7}}},
       R"({"event":"direct_conversations_snapshot","conversations":[{"conversation_id":$U,"peer_device_id":$D,"state":"incompatible","updated_at_ms":7}]})"},
      {ev::DirectMessagesSnapshot{{kUuid, {dm}}},
       R"({"event":"direct_messages_snapshot","snapshot":{"conversation_id":$U,"messages":[)" + dm_json + "]}}"},
      {ev::DirectMessageChanged{dm}, R"({"event":"direct_message_changed","message":)" + dm_json + "}"},
      {ev::InitializationFailed{InitializationStage::direct_conversations, CoreErrorCode::vault_unavailable},
       R"({"event":"initialization_failed","stage":"direct_conversations","code":"vault_unavailable"})"},
      {ev::Error{CoreErrorCode::needs_direct_path}, R"({"event":"error","code":"needs_direct_path"})"},
      {ev::PanicActionRequired{PanicAction::erase_platform_vault}, R"({"event":"panic_action_required","action":"erase_platform_vault"})"},
      {ev::Stopped{}, R"({"event":"stopped"})"},
  };
}

}  // namespace korvane::daemon::event_fixtures
