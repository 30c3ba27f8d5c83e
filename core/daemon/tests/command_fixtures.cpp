/*
 * Builds fixed sample values for tests: ids, a pairing invite's text, an envelope and a list of
 * core commands. Small numbers seed the ids, and the larger builders take their ids from those
 * same helpers, so a test can rebuild an expected id from its number alone. Nothing here reads a
 * clock, a random source or shared state, so repeated calls give equal values and the order of
 * calls does not matter. The command list sits on top of the other builders, so a change to the
 * invite or the envelope also changes the commands that carry them.
 */
#include "command_fixtures.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/pairing_wire.hpp>

#include <base/text.hpp>

#include <algorithm>

namespace korvane::daemon::test {

using namespace core::cmd;
using protocol::Capability;

// The first two bytes are the same for all n; the rest count up from n * 7 + 2, keeping the low
// eight bits. device(1) goes on with 9, 10, 11, and device(40) with 26, since 282 wraps. Different
// n give different ids because 7 is odd.
protocol::DeviceId device(uint8_t n) {
  protocol::DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  for (size_t i = 2; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 7 + i);
  return d;
}
// Goes through device(n), so the text and the bytes for one n name the same id.
std::string device_text(uint8_t n) { return protocol::device_id_text(device(n)); }

// Byte 0 is n itself, so different n can't collide. Later bytes step by 17 and wrap: uuid(3)
// starts 3, 20, 37 and its byte 15 is 258 - 256 = 2.
core::Uuid uuid(uint8_t n) {
  core::Uuid u{};
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(n + i * 17);
  return u;
}
std::string uuid_text(uint8_t n) { return base::uuid_text(uuid(n)); }

// pad counts the bytes of relay entries to add, not the length of the resulting text; 0 adds none.
std::string invite_text(size_t pad) {
  pairing_wire::PairingInvite v;
  v.invite_id = uuid(3);
  v.nonce.fill(0x50);
  v.created_at_ms = 1700000000000;
  v.expires_at_ms = v.created_at_ms + 600000;
  v.inviter_identity_public_key.fill(0x44);
  // Derived from the key set just above, so the invite's id and key agree; an id from device(n)
  // would not be tied to that key.
  v.inviter_device_id = protocol::device_id_from_key(v.inviter_identity_public_key);
  v.noise_message = base::Bytes(32, 0x77);
  v.lan_endpoints = {"tcp4://10.0.0.2:45817"};
  for (char n = '0'; pad > 0; ++n) {  // relay entries of at most 250 bytes, in ascending order
    // pad is above zero here, so take is at least 1 and take - 1 can't underflow. A pad of 600
    // gives entries of 250, 250 and 100 bytes, starting with '0', '1' and '2'.
    size_t take = std::min<size_t>(pad, 250);
    v.relay_preferences.push_back(std::string(1, n) + std::string(take - 1, 'r'));
    pad -= take;
  }
  // A constant fill, not computed from the fields above, so editing those fields leaves it as it
  // is.
  v.signature.fill(0x33);
  auto text = pairing_wire::invite_to_text(v);
  // An invite that can't be encoded comes back as an empty string, so a caller sees the failure
  // only by checking for that.
  return text ? *text : std::string();
}

// Addressed to a group; every_command() derives the device-addressed variant from it.
wire::EnvelopeV1 envelope() {
  wire::EnvelopeV1 e;
  e.id = uuid(1);
  e.version = {1, 3};
  e.sender = device(1);
  e.recipient = protocol::Recipient::to_group(uuid(2));
  e.route_class = wire::RouteClass::bulk_reliable;
  e.content_type = wire::ContentType::file_manifest;
  e.created_at_ms = 1700000000000;
  e.expires_at_ms = 1700000600000;
  // Holds both ends of the byte range, so a signed or text-like treatment of the bytes would show.
  e.ciphertext = {0, 1, 2, 254, 255};
  e.replay.nonce = uuid(5);
  // The largest 64-bit unsigned value, which a signed integer or a double can't hold exactly.
  e.replay.sequence = 18446744073709551615u;
  // The keys cover a plain letter, characters that JSON must escape (quote, backslash, newline)
  // and a two-byte UTF-8 letter; one value is empty.
  e.optional = {{"a", {1}}, {"b\"\\\n", {}}, {"\xc3\xa9", {9, 8}}};
  return e;
}

std::vector<core::CoreCommand> every_command() {
  auto d = device(4);
  std::array<uint8_t, 32> key{};
  // Descends from 255 to 224, so reversed or shifted bytes are noticed.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(255 - i);
  // Together with the unchanged envelope, this covers both a group and a device recipient, and
  // both filled and empty optional fields.
  wire::EnvelopeV1 to_device = envelope();
  to_device.recipient = protocol::Recipient::to_device(device(6));
  to_device.optional.clear();
  using supervisor::ServiceKind;
  // Arguments lean on edge values: the largest 32-bit and 64-bit numbers, text with quotes, a tab
  // and a control byte, and a group whose member list repeats device(1). The uuid numbers written
  // here differ from one another, so a mixed-up id is visible.
  return {
      Initialize{},
      QueueEnvelope{envelope()},
      ReceiveEnvelope{to_device},
      CreatePairingInvite{},
      AcceptPairingInvite{invite_text()},
      DecidePairing{uuid(7), core::PairingDecision::confirm, {Capability::message, Capability::microphone}},
      CancelPairing{uuid(8)},
      ChangeCapability{{uuid(9), d, Capability::screen_share, core::CapabilityAction::revoke}},
      PostClipboard{"caf\xc3\xa9 \"quoted\"\t\x01", true},
      ListClipboard{},
      DeleteClipboardEntry{uuid(10)},
      SetDeviceDefaults{"Desk", protocol::DevicePlatform::Linux, key},
      SetDevicePower{80, true, std::nullopt},
      SetDeviceLabel{"Laptop"},
      DescribeDevice{},
      NetworkGoogleBegin{"http://127.0.0.1:8123/"},
      NetworkGoogleFinish{core::cmd::SignInCode{"code-1", "state-2"}},
      NetworkSignOut{},
      GetNetworkAccount{},
      JoinAccountDevices{},
      RemoveAccountDevice{device(11)},
      ListAccountDevices{},
      RemoveAccountEntry{"12D3KooWpeer"},
      SetAppForeground{true},
      NoteAttended{},
      ListServices{},
      SetServiceEnabled{ServiceKind::coding_sessions, true},
      StartSpeaker{d},
      StopSpeaker{},
      GetSpeaker{},
      OpenBluetoothSpeaker{d},
      ConnectBluetoothSpeaker{d, true},
      RelayBluetoothPasskey{d, 4294967295u},
      DecideBluetoothPairing{true},
      SetSpeakerFocus{true},
      StartWebcam{d, protocol::WebcamFacing::back},
      ShareWebcam{d, protocol::WebcamFacing::back},
      StopWebcam{},
      GetWebcam{},
      DecideWebcamRequest{uuid(12), true},
      SwitchWebcamCamera{protocol::WebcamFacing::back},
      WebcamCaptureFailed{protocol::WebcamStopReason::peer_gone},
      RequestMicrophone{d},
      LendMicrophone{d},
      StopMicrophone{},
      GetMicrophone{},
      DecideMicrophoneRequest{uuid(13), true},
      MicrophoneCaptureFailed{protocol::MicrophoneStopReason::peer_gone},
      MicrophonePaused{true},
      StartMirror{d, true},
      ShareMirror{d, true},
      StopMirror{},
      GetMirror{},
      DecideMirrorRequest{uuid(14), true, true},
      MirrorProjectionResult{uuid(15), true, 1920, 1080},
      DropMirrorControl{},
      MirrorCaptureFailed{protocol::MirrorStopReason::decoder_failed},
      ListHotspotNetworks{},
      GetUnlock{},
      EnrolUnlock{d, {1, 2, 3}, {255, 0}},
      RequestUnlock{d},
      ApproveUnlock{d, key, {7, 7}},
      ForgetUnlock{d},
      GetLock{},
      RequestLock{d},
      GetCodingSessions{},
      AttachCoding{d, "s-1", 18446744073709551615u},
      DetachCoding{d, "s-2"},
      TakeCodingControl{d, "s-3"},
      ReleaseCodingControl{d, "s-4"},
      ProveCodingLease{d, "s-5", key, {1}},
      SendCodingInput{d, "s-6", core::cmd::CodingPrompt{"ls -la\n"}},
      EnrolCoding{d, {9}, {8, 7}},
      ForgetCoding{d},
      LinkHotspot{d, "net-1"},
      UnlinkHotspot{d},
      RequestHotspot{d},
      GetHotspot{},
      DismissHotspotRequest{d, true},
      RestartService{ServiceKind::presence},
      ListPathSwitches{},
      SetPathSwitch{core::PathSwitch::coding_sessions_relay, true},
      ListTrustedDevices{},
      ForgetDevice{device(12)},
      ListDirectConversations{},
      CreateGroup{"Team", {device(1), device(2), device(1)}},
      RenameGroup{uuid(16), "Team 2"},
      SetGroupMember{uuid(17), device(3), true},
      ListGroups{},
      ListTransfers{},
      ListGroupMessages{uuid(18)},
      SendGroupMessage{uuid(19), "hello"},
      ListDirectMessages{{uuid(20), 200}},
      SendDirectMessage{{uuid(21), uuid(22), "hi"}},
      CancelTransfer{uuid(23)},
      DismissTransfer{uuid(24)},
      OfferFile{"/home/u/a.txt", {device(5), device(6)}},
      PostClipboardImage{"/tmp/x.png"},
      AcceptFileOffer{uuid(25), "/home/u/Downloads"},
      WithdrawFileOffer{uuid(26)},
      Panic{},
      CompletePlatformPanic{},
      Shutdown{},
  };
}

}  // namespace korvane::daemon::test
