// Valid values of every application content arm, shared by the content tests.
#pragma once

#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include <string>
#include <vector>

namespace korvane::test::content {

using namespace protocol;

inline constexpr uint64_t kT = 1700000000000;

inline std::string text(const DeviceId& d) { return device_id_text(d); }
// The error kind of a decoding, or -1 when it succeeded.
inline int err(const base::Result<ApplicationContent, ApplicationWireError>& r) { return r ? -1 : int(r.error()); }

inline DeviceId dev(uint8_t b) {
  DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  for (size_t i = 2; i < d.size(); ++i) d[i] = static_cast<uint8_t>(b + i);
  return d;
}
inline Id16 id16(uint8_t b) {
  Id16 a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(b + i);
  return a;
}
inline Digest32 digest(uint8_t b) {
  Digest32 a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(b * 7 + i);
  return a;
}

inline ChatMessage chat() { return {id16(1), id16(2), dev(3), kT, "hello"}; }
inline Acknowledgement ack() { return {id16(4), AcknowledgementState::read}; }
inline ClipboardPost post(bool sensitive = false) {
  return {id16(5), dev(6), kT, kT + (sensitive ? 60000 : 7200000), "copied", sensitive, std::nullopt};
}
inline ClipboardRemoval removal() { return {id16(7), dev(8), digest(9), kT, kT + 7200000}; }
inline GroupRecord record(size_t members = 2) {
  GroupRecord r{id16(10), "team", kT, dev(11), kT - 5, dev(12), {}};
  for (size_t i = 0; i < members; ++i)
    r.members.push_back({dev(static_cast<uint8_t>(20 + i)),
                         i % 2 ? GroupMemberState::removed : GroupMemberState::joined, kT + i, dev(11)});
  return r;
}
inline GroupMessage group_message(std::string body = "hi all") { return {id16(10), id16(13), dev(14), kT, std::move(body)}; }
inline GroupHistoryRequest history_request() { return {id16(10), kT, 50}; }
inline GroupHistoryResponse history(size_t n = 2) {
  GroupHistoryResponse h{id16(10), {}, true};
  for (size_t i = 0; i < n; ++i) h.messages.push_back(group_message("m" + std::to_string(i)));
  return h;
}
inline FileOffer offer(uint64_t size = 3 * 1048576 - 7) {
  FileOffer o;
  o.transfer_id = id16(15);
  o.file_name = "report.pdf";
  o.size_bytes = size;
  o.chunk_bytes = 1048576;
  for (uint64_t i = 0; i < (size + 1048575) / 1048576; ++i) o.chunk_hashes.push_back(digest(static_cast<uint8_t>(i)));
  o.wrapped_transfer_key = base::Bytes(48, 0x33);
  o.origin_device_id = dev(16);
  o.offered_at_ms = kT;
  o.expires_at_ms = kT + 86400000;
  o.clipboard = true;
  o.made_at_server_ms = kT + 3;
  return o;
}
inline FileChunkRequest chunk_request() { return {id16(17), 2}; }
inline FileChunk chunk(size_t n = 100) {
  FileChunk c{id16(18), 1, 3, 16, base::Bytes(n)};
  for (size_t i = 0; i < n; ++i) c.bytes[i] = static_cast<uint8_t>(i * 13);
  return c;
}
inline FileTransferControl control() { return {id16(19), kT, FileTransferControlAction::completed}; }

inline CapabilityUpdate update() {
  return {id16(20), id16(21), 3, kT, kT + 604800000, dev(22), dev(23), Capability::clipboard, CapabilityAction::revoke};
}
inline CapabilityState cap_state() {
  return {id16(24), id16(21), dev(22), dev(23), 0, {Capability::message, Capability::send_file, Capability::microphone},
          kT, kT + 604800000};
}
inline PresenceBeacon beacon() { return {dev(25), PresenceState::Background, 100, false, true, kT}; }
inline DeviceProfile profile() {
  DeviceProfile p;
  p.profile_id = id16(26);
  p.origin = dev(27);
  p.label = "Work laptop";
  p.platform = DevicePlatform::Android;
  p.hardware_key = digest(28);
  p.created_at_ms = kT;
  p.expires_at_ms = kT + 7200000;
  p.tailnet_address = IpAddress::v4_of(100, 127, 255, 255);
  p.tailnet_port = 1;
  p.understood = {Capability::message, Capability::clipboard, Capability::microphone};
  p.understands_marker = true;
  p.relay_reachable = true;
  p.lan_endpoints = {{IpAddress::v4_of(192, 168, 1, 20), 4100, 0}, *parse_socket_address("[fd00::5]:4100"),
                     *parse_socket_address("[fd00::6%3]:9")};
  return p;
}

inline Hotspot hotspot(HotspotStep step = HotspotLink{digest(40)}) {
  return {id16(41), id16(42), kT, kT + 30000, dev(43), std::move(step)};
}
inline SessionLock session_lock(SessionLockStep step = SessionLockRequest{}) {
  return {id16(44), id16(45), id16(46), dev(47), kT, kT + 30000, std::move(step)};
}
inline MicrophoneOffer mic_offer() { return {digest(48), {1, 2, 3, 4}, {5, 6, 7, 8}}; }
inline MicrophoneSession microphone(MicrophoneStep step = mic_offer()) {
  return {id16(49), id16(50), id16(51), kT, kT + 30000, dev(52), std::move(step)};
}

inline MirrorOffer mirror_offer() {
  return {1920, 1080, 60, digest(53), {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}, true};
}
inline MirrorSession mirror(MirrorStep step = mirror_offer()) {
  return {id16(54), id16(55), id16(56), kT, kT + 30000, dev(57), std::move(step)};
}
inline WebcamOffer webcam_offer() { return {1280, 720, 30, WebcamFacing::back, digest(58), {1, 2, 3, 4}, {4, 3, 2, 1}}; }
inline WebcamSession webcam(WebcamStep step = webcam_offer()) {
  return {id16(59), id16(60), id16(61), kT, kT + 30000, dev(62), std::move(step)};
}

inline Unlock unlock(UnlockStep step = UnlockChallenge{digest(63), kT + 60000, true}) {
  return {id16(64), id16(65), id16(66), dev(67), kT, kT + 30000, std::move(step)};
}

inline AudioSession audio(AudioStep step = AudioOffer{digest(69), {9, 9, 9, 9}}) {
  return {id16(70), id16(71), id16(72), kT, kT + 30000, dev(73), std::move(step)};
}

inline CodingSessionEntry coding_entry(std::string id = "sess-1") {
  return {std::move(id), "claude", "Claude Code", "1.2.3", "/home/me/src/korvane", "wants to run \u00abmake\u00bb",
          kT - 1000, 120, 40, true, CodingSessionState::needs_you};
}
// An entry with nothing but its session id.
inline CodingSessionEntry bare_entry(std::string id) {
  CodingSessionEntry e;
  e.session_id = std::move(id);
  return e;
}
// An attention notice lives ten minutes, every other coding step 30 s.
inline Coding coding(CodingStep step = CodingLeaseProof{"sess-1", digest(74), base::Bytes(72, 0x30)}) {
  uint64_t life = std::holds_alternative<CodingAttention>(step) ? 600000 : 30000;
  return {id16(75), id16(76), id16(77), dev(78), kT, kT + life, std::move(step)};
}

struct Named {
  const char* member;  // the arm's name in the schema
  ApplicationContent value;
};
inline std::vector<Named> every_arm() {
  return {
      {"chat_message", chat()},
      {"acknowledgement", ack()},
      {"capability_update", update()},
      {"device_profile", profile()},
      {"presence_beacon", beacon()},
      {"capability_state", cap_state()},
      {"clipboard_post", post()},
      {"clipboard_removal", removal()},
      {"group_record", record()},
      {"group_message", group_message()},
      {"group_history_request", history_request()},
      {"group_history_response", history()},
      {"file_offer", offer()},
      {"file_chunk_request", chunk_request()},
      {"file_chunk", chunk()},
      {"file_transfer_control", control()},
      {"mirror_session", mirror()},
      {"mirror_session", mirror(MirrorRequest{4096, 120, true})},
      {"mirror_session", mirror(MirrorAnswer{false, MirrorStopReason::decoder_failed})},
      {"mirror_session", mirror(MirrorStop{})},
      {"mirror_session", mirror(MirrorControlChanged{true})},
      {"webcam_session", webcam()},
      {"webcam_session", webcam(WebcamRequest{WebcamFacing::front, 1920, 1080, 60})},
      {"webcam_session", webcam(WebcamAnswer{true, WebcamStopReason::peer_gone})},
      {"webcam_session", webcam(WebcamStop{WebcamStopReason::user})},
      {"webcam_session", webcam(WebcamSwitch{WebcamFacing::back})},
      {"unlock", unlock()},
      {"unlock", unlock(UnlockEnrol{base::Bytes(91, 0x30), base::Bytes(72, 0x31)})},
      {"unlock", unlock(UnlockEnrolled{UnlockEnrolOutcome::unavailable})},
      {"unlock", unlock(UnlockLockState{true})},
      {"unlock", unlock(UnlockRequest{})},
      {"unlock", unlock(UnlockApprove{digest(68), base::Bytes(8, 0x32)})},
      {"unlock", unlock(UnlockResult{UnlockOutcome::unlocked})},
      {"unlock", unlock(UnlockForget{})},
      {"audio_session", audio()},
      {"audio_session", audio(AudioAnswer{true, SpeakerStopReason::bluetooth_off})},
      {"audio_session", audio(AudioStop{})},
      {"audio_session", audio(BluetoothRequest{})},
      {"audio_session", audio(BluetoothWindowOpen{"00:1A:7D:DA:71:13", kT + 120000})},
      {"audio_session", audio(BluetoothPasskey{999999})},
      {"audio_session", audio(BluetoothConnect{true})},
      {"audio_session", audio(BluetoothState{BluetoothSpeakerState::adapter_off})},
      {"hotspot", hotspot()},
      {"hotspot", hotspot(HotspotUnlink{})},
      {"hotspot", hotspot(HotspotRequest{true})},
      {"hotspot", hotspot(HotspotAck{5})},
      {"hotspot", hotspot(HotspotOnline{})},
      {"hotspot", hotspot(HotspotUsage{1ull << 40})},
      {"hotspot", hotspot(HotspotOffline{})},
      {"session_lock", session_lock()},
      {"session_lock", session_lock(SessionLockResult{SessionLockOutcome::rate_limited})},
      {"session_lock", session_lock(SessionLockState{true, false})},
      {"coding", coding(CodingList{{coding_entry(), coding_entry("B-2"), bare_entry("x")}})},
      {"coding", coding(CodingList{})},
      {"coding", coding(CodingAttention{"sess-1", "Approve the edit? \u2713", true})},
      {"coding", coding(CodingAttach{"sess-1", 1ull << 40})},
      {"coding", coding(CodingAttached{"sess-1", digest(79), CodingOutcome::unavailable})},
      {"coding", coding(CodingDetach{"s"})},
      {"coding", coding(CodingLeaseRequest{"sess-1"})},
      {"coding", coding(CodingLeaseChallenge{"sess-1", digest(80), kT + 1800000})},
      {"coding", coding()},
      {"coding", coding(CodingLeaseResult{"sess-1", id16(81), kT + 3600000, CodingOutcome::ok})},
      {"coding", coding(CodingEnrol{base::Bytes(91, 0x30), base::Bytes(8, 0x31)})},
      {"coding", coding(CodingEnrolled{CodingOutcome::paused})},
      {"coding", coding(CodingEmpty{})},
      {"microphone_session", microphone()},
      {"microphone_session", microphone(MicrophoneRequest{})},
      {"microphone_session", microphone(MicrophoneAnswer{false, MicrophoneStopReason::peer_gone})},
      {"microphone_session", microphone(MicrophoneStop{MicrophoneStopReason::unspecified})},
      {"microphone_session", microphone(MicrophonePause{true})},
  };
}

}  // namespace korvane::test::content
