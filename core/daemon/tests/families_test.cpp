// The command families, one table per family: each command's fields, forms and operation.
#include "decode_support.hpp"

namespace korvane::daemon::test {
namespace {

using namespace core::cmd;
using protocol::Capability;
using supervisor::ServiceKind;
// Marks rows whose command is readable but is taken by no operation. The tables use it in the
// operation column, where the other rows hold a real operation number.
constexpr int N = kNoOperation;

// Joins a command name and ready-made JSON fields into a payload: obj("panic") gives
// {"command":"panic"}, and adding "action":"complete" as fields gives
// {"command":"panic","action":"complete"}. The fields go in verbatim, with no escaping or
// checking, so a row can hold a wrong type or a missing field. The caller must write its own
// quotes and the commas between fields.
std::string obj(const std::string& name, const std::string& fields = "") {
  // The comma is added just when there are fields. A stray one would make the JSON itself
  // malformed, and commands without fields could then not be read at all.
  return R"({"command":")" + name + "\"" + (fields.empty() ? "" : "," + fields) + "}";
}
// Gives the one field without a comma on either side, so it can stand alone in obj or be followed
// by text that begins with a comma, as in peer() + R"(,"passkey":0)". The default of 1 pairs with
// device(1) in the expected values.
std::string peer(uint8_t n = 1) { return R"("peer_device_id":")" + device_text(n) + "\""; }
// Takes a copy, so the caller's text stays as it was. The tables use it on device identifiers and
// UUIDs, whose fully capitalised form must read to the same value as the usual one.
std::string upper(std::string s) {
  // toupper is defined only for EOF and values that fit an unsigned char. Where char is signed, a
  // byte above 127 would be negative without the inner cast.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Writes a JSON array of n numbers counting up from 0, so ints(3) is [0,1,2] and ints(0) is [].
// The remainder by 256 keeps each number within a byte for longer arrays. Lengths of 31 and 33 are
// used to miss a 32-byte field by one on either side.
std::string ints(size_t n) {
  std::string s = "[";
  // The separator goes before every element except the first, which leaves no trailing comma to
  // spoil the JSON.
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i % 256);
  return s + "]";
}
// The decoded counterpart of ints(32): bytes 0 to 31 in order. The two must keep the same pattern,
// because rows send the one as text and expect the other as the value. A rising pattern also shows
// up reordered bytes, which equal bytes would hide.
std::array<uint8_t, 32> seq32() {
  std::array<uint8_t, 32> a{};
  for (size_t i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(i);
  return a;
}

// Shows the difference between optional and required fields: a label that is absent or null reads
// as an empty SetDeviceLabel, while a number in its place is refused, and so is a missing
// hardware_key or enabled. Enum names must match exactly in spelling and case, so "presence" reads
// but "Presence" does not. Fields a command does not know, such as "x" in network_sign_out, are
// ignored.
TEST(CoreDeviceAccountCommands, Table) {
  // Valid key text shared by the rows that vary the platform, so that a refusal there comes from
  // the platform and not from the key.
  std::string key = ints(32);
  // A row holds an operation, a payload and the command expected from it, or std::nullopt where
  // the payload must be refused. Many refusal rows differ from an accepted neighbour in one field,
  // which keeps the cause clear. When adding a refusal, keep the other fields valid. A platform
  // may be a plain name or an object with the name as its key, so {"Windows":{}} reads as Windows.
  check_all({
      {op<SetDeviceLabel>(), obj("set_device_label"), SetDeviceLabel{}},
      {op<SetDeviceLabel>(), obj("set_device_label", R"("label":null)"), SetDeviceLabel{}},
      {op<SetDeviceLabel>(), obj("set_device_label", R"("label":7)"), std::nullopt},
      {op<SetDeviceDefaults>(), obj("set_device_defaults", R"("label":"D","platform":"Linux","hardware_key":)" + key),
       SetDeviceDefaults{"D", protocol::DevicePlatform::Linux, seq32()}},
      {op<SetDeviceDefaults>(), obj("set_device_defaults", R"("label":"D","platform":"Unspecified","hardware_key":)" + key),
       SetDeviceDefaults{"D", protocol::DevicePlatform::Unspecified, seq32()}},
      {op<SetDeviceDefaults>(), obj("set_device_defaults", R"("label":"D","platform":{"Windows":{}},"hardware_key":)" + key),
       SetDeviceDefaults{"D", protocol::DevicePlatform::Windows, seq32()}},
      {op<SetDeviceDefaults>(), obj("set_device_defaults", R"("label":"D","platform":"linux","hardware_key":)" + key), std::nullopt},
      {op<SetDeviceDefaults>(), obj("set_device_defaults", R"("label":"D","platform":1,"hardware_key":)" + key), std::nullopt},
      {op<SetDeviceDefaults>(), obj("set_device_defaults", R"("label":"D","platform":"Linux","hardware_key":)" + ints(31)), std::nullopt},
      {op<SetDeviceDefaults>(), obj("set_device_defaults", R"("label":"D","platform":"Linux")"), std::nullopt},
      {op<SetServiceEnabled>(), obj("set_service_enabled", R"("service":"coding_sessions","enabled":false)"),
       SetServiceEnabled{ServiceKind::coding_sessions, false}},
      {op<SetServiceEnabled>(), obj("set_service_enabled", R"("service":"presence")"), std::nullopt},
      {op<SetServiceEnabled>(), obj("set_service_enabled", R"("service":"coding","enabled":true)"), std::nullopt},
      {op<RestartService>(), obj("restart_service", R"("service":"presence")"), RestartService{ServiceKind::presence}},
      {op<RestartService>(), obj("restart_service", R"("service":"messaging")"), RestartService{ServiceKind::messaging}},
      {op<RestartService>(), obj("restart_service", R"("service":"Presence")"), std::nullopt},
      {op<SetPathSwitch>(), obj("set_path_switch", R"("switch":"hole_punching","enabled":false)"),
       SetPathSwitch{core::PathSwitch::hole_punching, false}},
      {op<SetPathSwitch>(), obj("set_path_switch", R"("switch":"lan","enabled":false)"), std::nullopt},
      {op<SetAppForeground>(), obj("set_app_foreground", R"("is_foreground":false)"), SetAppForeground{false}},
      {op<SetAppForeground>(), obj("set_app_foreground", R"("is_foreground":"false")"), std::nullopt},
      {op<ForgetDevice>(), obj("forget_device", R"("device_id":")" + upper(device_text(3)) + "\""), ForgetDevice{device(3)}},
      {op<RemoveAccountDevice>(), obj("remove_account_device", R"("device_id":")" + device_text(3) + "\""),
       RemoveAccountDevice{device(3)}},
      {op<RemoveAccountDevice>(), obj("remove_account_device", R"("device_id":"kvdev1")"), std::nullopt},
      {op<RemoveAccountEntry>(), obj("remove_account_entry", R"("peer":"anything")"), RemoveAccountEntry{"anything"}},
      {op<NetworkGoogleBegin>(), obj("network_google_begin"), NetworkGoogleBegin{}},
      {op<NetworkGoogleBegin>(), obj("network_google_begin", R"("redirect_uri":"http://127.0.0.1:1/")"),
       NetworkGoogleBegin{"http://127.0.0.1:1/"}},
      {op<Panic>(), obj("panic", R"("action":"complete")"), Panic{}},
      {op<CompletePlatformPanic>(), obj("complete_platform_panic"), CompletePlatformPanic{}},
      {op<NetworkSignOut>(), obj("network_sign_out", R"("x":{})"), NetworkSignOut{}},
      {op<GetNetworkAccount>(), obj("get_network_account"), GetNetworkAccount{}},
      {op<JoinAccountDevices>(), obj("join_account_devices"), JoinAccountDevices{}},
      {op<ListAccountDevices>(), obj("list_account_devices"), ListAccountDevices{}},
      {op<NoteAttended>(), obj("note_attended"), NoteAttended{}},
      {op<ListPathSwitches>(), obj("list_path_switches"), ListPathSwitches{}},
      // Commands that the daemon builds itself: they read, but no operation takes them.
      {N, obj("set_device_power", R"("battery_percent":80,"charging":true)"), SetDevicePower{80, true, {}}},
      {N, obj("list_trusted_devices"), ListTrustedDevices{}},
      {N, obj("initialize"), Initialize{}},
      {N, obj("shutdown"), Shutdown{}},
      {op<ListServices>(), obj("set_device_power"), std::nullopt},
  });
}

// One command type, DecidePairing, is expected on two operations here: confirm on 4 and reject on
// 5. That is why these rows write the number out. An empty capability list is a valid decision,
// but leaving the list out is refused, and one unknown name such as "sync" refuses the whole
// command.
TEST(PairingCapabilityClipboardCommands, Table) {
  // Fixes the session to uuid(1) and splices caps in as raw JSON, so a row can pass an empty list
  // or a list with a name the reader does not know. The caller supplies the brackets.
  auto decide = [](const char* d, const char* caps) {
    return obj("decide_pairing", R"("session_id":")" + uuid_text(1) + R"(","decision":")" + d + R"(","capabilities":)" + caps);
  };
  // In contrast to the label of set_device_label, a null qr_token is refused. The sensitive flag
  // must be a real JSON boolean: "true", 1 and a missing field all fail, whereas empty text is
  // fine. A bad device identifier inside the nested intent object refuses the command as a whole.
  check_all({
      {op<AcceptPairingInvite>(), obj("accept_pairing_invite", R"("qr_token":")" + invite_text() + "\""), AcceptPairingInvite{invite_text()}},
      {op<AcceptPairingInvite>(), obj("accept_pairing_invite", R"("qr_token":null)"), std::nullopt},
      {4, decide("confirm", "[]"), DecidePairing{uuid(1), core::PairingDecision::confirm, {}}},
      {5, decide("reject", R"(["message"])"), DecidePairing{uuid(1), core::PairingDecision::reject, {Capability::message}}},
      {4, decide("confirm", R"(["sync","message"])"), std::nullopt},
      {4, obj("decide_pairing", R"("session_id":")" + uuid_text(1) + R"(","decision":"confirm")"), std::nullopt},
      {op<ChangeCapability>(), obj("change_capability", R"("intent":{"request_id":")" + uuid_text(2) + R"(",)" + peer(2) +
                                                             R"(,"capability":"unlock","action":"revoke"})"),
       ChangeCapability{{uuid(2), device(2), Capability::unlock, core::CapabilityAction::revoke}}},
      {op<ChangeCapability>(), obj("change_capability", R"("intent":{"request_id":")" + uuid_text(2) + R"(","peer_device_id":"kvdev1x","capability":"unlock","action":"revoke"})"),
       std::nullopt},
      {op<PostClipboard>(), obj("post_clipboard", R"("text":"","sensitive":false)"), PostClipboard{"", false}},
      {op<PostClipboard>(), obj("post_clipboard", R"("text":"a","sensitive":"true")"), std::nullopt},
      {op<PostClipboard>(), obj("post_clipboard", R"("text":"a","sensitive":1)"), std::nullopt},
      {op<PostClipboard>(), obj("post_clipboard", R"("text":"a")"), std::nullopt},
      {op<DeleteClipboardEntry>(), obj("delete_clipboard_entry", R"("post_id":")" + uuid_text(3) + "\""), DeleteClipboardEntry{uuid(3)}},
      {op<PostClipboardImage>(), obj("post_clipboard_image", R"("source_path":"/no/such.jpg")"), PostClipboardImage{"/no/such.jpg"}},
      // create_pairing_invite and list_clipboard travel on empty-payload operations.
      {2, obj("create_pairing_invite"), std::nullopt},
      {17, obj("list_clipboard"), std::nullopt},
  });
}

// Covers lists of device identifiers as well as single ones. Recipients may be empty, and
// duplicates are kept: naming device 1 twice yields two entries. A bare string is not taken as a
// list of one, and a single bad element refuses the whole offer instead of being dropped.
TEST(TransferGroupDirectMessageCommands, Table) {
  // The std::string in the middle is needed because two string literals cannot be joined with +.
  // The recipients argument is raw JSON, which lets a row pass a string where a list belongs.
  auto offer = [](std::string recipients) { return obj("offer_file", R"("source_path":"/a",)" + std::string(R"("recipients":)") + recipients); };
  // Starts from a good identifier, so that the one character changed next is the only thing wrong
  // with it.
  std::string broken = device_text(2);
  // Swaps in a different letter whatever was there: a 'q' becomes 'p' and anything else becomes
  // 'q'. The length stays the same, so a reader that checked nothing but length would wrongly
  // accept it. The index needs a text of at least 21 characters.
  broken[20] = broken[20] == 'q' ? 'p' : 'q';
  // An empty message body is accepted, since reading checks the form of a field and not whether
  // its content is useful. The excluded list of create_group is required, and joined must be a
  // boolean, not the string "false".
  check_all({
      {op<OfferFile>(), offer("[]"), OfferFile{"/a", {}}},
      {op<OfferFile>(), offer("[\"" + device_text(1) + "\",\"" + device_text(1) + "\"]"), OfferFile{"/a", {device(1), device(1)}}},
      {op<OfferFile>(), offer("\"" + device_text(1) + "\""), std::nullopt},
      {op<OfferFile>(), offer("[\"" + device_text(1) + "\",\"" + broken + "\"]"), std::nullopt},
      {op<AcceptFileOffer>(), obj("accept_file_offer", R"("transfer_id":")" + uuid_text(4) + R"(","destination_directory":"/d")"),
       AcceptFileOffer{uuid(4), "/d"}},
      {op<WithdrawFileOffer>(), obj("withdraw_file_offer", R"("transfer_id":")" + uuid_text(4) + "\""), WithdrawFileOffer{uuid(4)}},
      {op<CancelTransfer>(), obj("cancel_transfer", R"("transfer_id":")" + uuid_text(4) + "\""), CancelTransfer{uuid(4)}},
      {op<DismissTransfer>(), obj("dismiss_transfer", R"("transfer_id":")" + uuid_text(4) + "\""), DismissTransfer{uuid(4)}},
      {op<ListTransfers>(), obj("list_transfers"), ListTransfers{}},
      {op<CreateGroup>(), obj("create_group", R"("name":"G","excluded":[")" + device_text(5) + "\"]"), CreateGroup{"G", {device(5)}}},
      {op<CreateGroup>(), obj("create_group", R"("name":"G")"), std::nullopt},
      {op<RenameGroup>(), obj("rename_group", R"("group_id":")" + uuid_text(6) + R"(","name":"H")"), RenameGroup{uuid(6), "H"}},
      {op<SetGroupMember>(), obj("set_group_member", R"("group_id":")" + uuid_text(6) + R"(","device_id":")" + device_text(2) + R"(","joined":true)"),
       SetGroupMember{uuid(6), device(2), true}},
      {op<SetGroupMember>(), obj("set_group_member", R"("group_id":")" + uuid_text(6) + R"(","device_id":")" + device_text(2) + R"(","joined":"false")"),
       std::nullopt},
      {op<ListGroupMessages>(), obj("list_group_messages", R"("group_id":")" + uuid_text(6) + "\""), ListGroupMessages{uuid(6)}},
      {op<SendGroupMessage>(), obj("send_group_message", R"("group_id":")" + uuid_text(6) + R"(","body":"")"), SendGroupMessage{uuid(6), ""}},
      {26, obj("list_groups"), std::nullopt},
      {8, obj("list_direct_conversations"), std::nullopt},
  });
}

// Besides objects, commands can come as an array: the name first, then the field values in their
// fixed order. The same two values in the wrong order are refused, because position alone tells
// them apart. The passkey is tried at both ends of its unsigned 32-bit range, 0 and 4294967295.
TEST(SpeakerCommands, Table) {
  // Zero and one are not booleans: "accept":0 and "connect":1 are refused. The N rows here show
  // that these payloads can be read, so when the loop after the table sees them refused on each
  // operation byte, the operation is the reason and not the JSON.
  check_all({
      {op<StartSpeaker>(), obj("start_speaker", peer()), StartSpeaker{device(1)}},
      {op<StartSpeaker>(), obj("start_speaker"), std::nullopt},
      {op<StartSpeaker>(), obj("start_speaker", R"("peer_device_id":null)"), std::nullopt},
      {op<StartSpeaker>(), obj("start_speaker", R"("peer_device_id":"not-an-id")"), std::nullopt},
      {op<StopSpeaker>(), obj("stop_speaker", R"("x":1)"), StopSpeaker{}},
      {op<GetSpeaker>(), obj("get_speaker", R"("x":[])"), GetSpeaker{}},
      {op<DecideBluetoothPairing>(), obj("decide_bluetooth_pairing", R"("accept":false)"), DecideBluetoothPairing{false}},
      {op<DecideBluetoothPairing>(), obj("decide_bluetooth_pairing", R"("accept":0)"), std::nullopt},
      {N, obj("relay_bluetooth_passkey", peer() + R"(,"passkey":0)"), RelayBluetoothPasskey{device(1), 0}},
      {N, R"(["connect_bluetooth_speaker",")" + device_text(1) + "\",true]", ConnectBluetoothSpeaker{device(1), true}},
      {N, R"(["relay_bluetooth_passkey",")" + device_text(1) + "\",4294967295]", RelayBluetoothPasskey{device(1), 4294967295u}},
      {N, R"(["relay_bluetooth_passkey",4294967295,")" + device_text(1) + "\"]", std::nullopt},
      {N, obj("connect_bluetooth_speaker", peer() + R"(,"connect":"true")"), std::nullopt},
      {N, obj("connect_bluetooth_speaker", peer() + R"(,"connect":1)"), std::nullopt},
      {N, obj("open_bluetooth_speaker", peer()), OpenBluetoothSpeaker{device(1)}},
      {N, obj("set_speaker_focus", R"("focused":true)"), SetSpeakerFocus{true}},
  });
  // The four commands without an operation are refused on every operation, even well formed.
  for (const std::string& p : {obj("open_bluetooth_speaker", peer()), obj("connect_bluetooth_speaker", peer() + R"(,"connect":true)"),
                               obj("relay_bluetooth_passkey", peer() + R"(,"passkey":1)"), obj("set_speaker_focus", R"("focused":true)")})
    for (int o = 0; o < 256; ++o) EXPECT_FALSE(decode_command(static_cast<uint8_t>(o), p)) << p << " on " << o;
}

// An enum value may be a name or an object with exactly one key, so "back" and {"back":null} agree
// while an object with both facings is refused. Display sizes are unsigned 32-bit integers:
// 4294967295 fits, 4294967296 is one too many, and 1280.0 is refused for its fraction form
// although its value is whole.
TEST(WebcamMicrophoneMirrorCommands, Table) {
  // Session text for the request rows, which expect uuid(2). One row sends it in capitals and
  // expects the same value.
  std::string s = uuid_text(2);
  // Stop reasons are separate enums for each feature. The text "projection_denied" reads for
  // mirror_capture_failed but is refused for webcam_capture_failed, so a reason added to one does
  // not become valid for the others.
  check_all({
      {op<StartWebcam>(), obj("start_webcam", peer() + R"(,"facing":"back")"), StartWebcam{device(1), protocol::WebcamFacing::back}},
      {op<StartWebcam>(), obj("start_webcam", peer() + R"(,"facing":{"back":null})"), StartWebcam{device(1), protocol::WebcamFacing::back}},
      {op<StartWebcam>(), obj("start_webcam", peer() + R"(,"facing":"BACK")"), std::nullopt},
      {op<StartWebcam>(), obj("start_webcam", peer() + R"(,"facing":1)"), std::nullopt},
      {op<StartWebcam>(), obj("start_webcam", peer() + R"(,"facing":null)"), std::nullopt},
      {op<StartWebcam>(), obj("start_webcam", peer() + R"(,"facing":{"back":null,"front":null})"), std::nullopt},
      {op<StartWebcam>(), obj("start_webcam", R"("peer_device_id":")" + upper(device_text(1)) + R"(","facing":"front")"),
       StartWebcam{device(1), protocol::WebcamFacing::front}},
      {op<SwitchWebcamCamera>(), obj("switch_webcam_camera", R"("facing":"front")"), SwitchWebcamCamera{protocol::WebcamFacing::front}},
      {op<StopWebcam>(), obj("stop_webcam"), StopWebcam{}},
      {op<GetWebcam>(), obj("get_webcam"), GetWebcam{}},
      {op<RequestMicrophone>(), obj("request_microphone", peer()), RequestMicrophone{device(1)}},
      {op<StopMicrophone>(), obj("stop_microphone"), StopMicrophone{}},
      {op<GetMicrophone>(), obj("get_microphone"), GetMicrophone{}},
      {op<StartMirror>(), obj("start_mirror", peer() + R"(,"control":true)"), StartMirror{device(1), true}},
      {op<StartMirror>(), obj("start_mirror", peer() + R"(,"control":null)"), std::nullopt},
      {op<StopMirror>(), obj("stop_mirror"), StopMirror{}},
      {op<GetMirror>(), obj("get_mirror"), GetMirror{}},
      {op<DropMirrorControl>(), obj("drop_mirror_control"), DropMirrorControl{}},
      {N, obj("decide_webcam_request", R"("session_id":")" + upper(s) + R"(","allow":true)"), DecideWebcamRequest{uuid(2), true}},
      {N, obj("decide_webcam_request", R"("session_id":")" + s + R"(","allow":"yes")"), std::nullopt},
      {N, obj("decide_mirror_request", R"("session_id":")" + s + R"(","allow":true,"control":false)"), DecideMirrorRequest{uuid(2), true, false}},
      {N, obj("mirror_projection_result", R"("session_id":")" + s + R"(","granted":true,"display_width":4294967295,"display_height":0)"),
       MirrorProjectionResult{uuid(2), true, 4294967295u, 0}},
      {N, obj("mirror_projection_result", R"("session_id":")" + s + R"(","granted":true,"display_width":4294967296,"display_height":0)"), std::nullopt},
      {N, obj("mirror_projection_result", R"("session_id":")" + s + R"(","granted":true,"display_width":1280.0,"display_height":0)"), std::nullopt},
      {N, obj("mirror_projection_result", R"("session_id":")" + s + R"(","granted":true,"display_width":"1280","display_height":0)"), std::nullopt},
      {N, obj("webcam_capture_failed", R"("reason":"projection_denied")"), std::nullopt},
      {N, obj("mirror_capture_failed", R"("reason":"projection_denied")"), MirrorCaptureFailed{protocol::MirrorStopReason::projection_denied}},
      {N, obj("webcam_capture_failed", R"("reason":"unspecified")"), WebcamCaptureFailed{protocol::WebcamStopReason::unspecified}},
      {N, obj("microphone_capture_failed", R"("reason":"unspecified")"), MicrophoneCaptureFailed{protocol::MicrophoneStopReason::unspecified}},
      {N, obj("webcam_capture_failed", R"("reason":2)"), std::nullopt},
      {N, obj("microphone_paused"), std::nullopt},
      {N, obj("microphone_paused", R"("paused":true,"other":1)"), MicrophonePaused{true}},
      {N, obj("share_webcam", peer() + R"(,"facing":"front")"), ShareWebcam{device(1), protocol::WebcamFacing::front}},
      {N, obj("lend_microphone", peer()), LendMicrophone{device(1)}},
      {N, obj("share_mirror", peer() + R"(,"control":false)"), ShareMirror{device(1), false}},
      {N, obj("decide_microphone_request", R"("session_id":")" + s + R"(","allow":false)"), DecideMicrophoneRequest{uuid(2), false}},
  });
  // Walks the enum's own name list, so a reason added there is tested without a new row in the
  // table.
  for (const auto& e : core::EnumInfo<protocol::MirrorStopReason>::names) {
    // Calls read_command instead of decode_command because mirror_capture_failed belongs to no
    // operation, and decoding it would need one.
    auto got = read_command(obj("mirror_capture_failed", R"("reason":")" + std::string(e) + "\""));
    // An assertion rather than an expectation, since the next line uses the value and must not run
    // without one.
    ASSERT_TRUE(got) << e;
    // Goes from name to enumerator and back to name, which catches a reason that reads without
    // error but lands on the wrong enumerator.
    EXPECT_EQ(core::enum_name(got.value().get_if<MirrorCaptureFailed>()->reason), e);
  }
}

// Byte fields are JSON arrays of numbers, not base64: "AQI=" is refused where [1,2] is accepted.
// Keys, proofs and signatures may vary in length and some rows leave them empty, but a nonce must
// have exactly 32 bytes, so 31 and 33 both fail.
TEST(UnlockLockCodingCommands, Table) {
  // Nonce text whose decoded value is seq32().
  std::string n32 = ints(32);
  // Expected bytes for the row that sends ints(65) as coding keys, filled with the same rising
  // pattern of 0 to 64.
  std::vector<uint8_t> sixty_five(65);
  // Must follow the pattern in ints. Each index is below 256, so neither the cast here nor the
  // remainder there changes a value.
  for (size_t i = 0; i < 65; ++i) sixty_five[i] = static_cast<uint8_t>(i);
  // The action of send_coding_input is chosen by its "kind": an unknown kind is refused, and
  // "keys" without its bytes is refused too. An offset of 0 is valid and -1 is not. An empty
  // session_id reads, so code that needs a real session has to check for itself.
  check_all({
      {op<GetUnlock>(), obj("get_unlock"), GetUnlock{}},
      {op<EnrolUnlock>(), obj("enrol_unlock", peer() + R"(,"public_key":[1,2],"proof":[])"), EnrolUnlock{device(1), {1, 2}, {}}},
      {op<EnrolUnlock>(), obj("enrol_unlock", peer() + R"(,"public_key":"AQI=","proof":[])"), std::nullopt},
      {op<RequestUnlock>(), obj("request_unlock", peer()), RequestUnlock{device(1)}},
      {op<ApproveUnlock>(), obj("approve_unlock", peer() + R"(,"nonce":)" + n32 + R"(,"signature":[5])"), ApproveUnlock{device(1), seq32(), {5}}},
      {op<ApproveUnlock>(), obj("approve_unlock", peer() + R"(,"nonce":)" + ints(31) + R"(,"signature":[5])"), std::nullopt},
      {op<ApproveUnlock>(), obj("approve_unlock", peer() + R"(,"nonce":)" + ints(33) + R"(,"signature":[5])"), std::nullopt},
      {op<ApproveUnlock>(), obj("approve_unlock", peer() + R"(,"nonce":"AAAA","signature":[5])"), std::nullopt},
      {op<ForgetUnlock>(), obj("forget_unlock", peer()), ForgetUnlock{device(1)}},
      {N, obj("get_lock"), GetLock{}},
      {N, obj("request_lock", peer()), RequestLock{device(1)}},
      {N, obj("get_coding_sessions"), GetCodingSessions{}},
      {N, obj("attach_coding", peer() + R"(,"session_id":"","from_offset":0)"), AttachCoding{device(1), "", 0}},
      {N, obj("attach_coding", peer() + R"(,"session_id":"x","from_offset":-1)"), std::nullopt},
      {N, obj("detach_coding", peer() + R"(,"session_id":"x")"), DetachCoding{device(1), "x"}},
      {N, obj("take_coding_control", peer() + R"(,"session_id":"x")"), TakeCodingControl{device(1), "x"}},
      {N, obj("release_coding_control", peer() + R"(,"session_id":"x")"), ReleaseCodingControl{device(1), "x"}},
      {N, obj("prove_coding_lease", peer() + R"(,"session_id":"x","nonce":)" + n32 + R"(,"signature":[])"), ProveCodingLease{device(1), "x", seq32(), {}}},
      {N, obj("prove_coding_lease", peer() + R"(,"session_id":"x","nonce":)" + ints(31) + R"(,"signature":[])"), std::nullopt},
      {N, obj("send_coding_input", peer() + R"(,"session_id":"x","action":{"kind":"keys","bytes":)" + ints(65) + "}"),
       SendCodingInput{device(1), "x", CodingKeys{sixty_five}}},
      {N, obj("send_coding_input", peer() + R"(,"session_id":"x","action":{"kind":"unknown"})"), std::nullopt},
      {N, obj("send_coding_input", peer() + R"(,"session_id":"x","action":{"kind":"keys"})"), std::nullopt},
      {N, obj("enrol_coding", peer() + R"(,"public_key":[],"proof":[])"), EnrolCoding{device(1), {}, {}}},
      {N, obj("forget_coding", peer()), ForgetCoding{device(1)}},
      {N, obj("forget_coding", R"("peer_device_id":")" + upper(device_text(1)) + "\""), ForgetCoding{device(1)}},
  });
}

// Device identifiers may be all small or all capital letters, but not a mixture. The
// request_hotspot rows pin both sides of that rule with the same device.
TEST(HotspotCommands, Table) {
  // A valid identifier for device 1, altered below in the case of one letter.
  std::string mixed = device_text(1);
  // Only the second character becomes a capital and the rest is left alone, which gives the mixed
  // case that must be refused.
  mixed[1] = 'V';
  // The silence flag follows the strict boolean rule: "true", 1 and null are all refused. An empty
  // network_id is accepted as text, while the number 5 is not.
  check_all({
      {op<ListHotspotNetworks>(), obj("list_hotspot_networks"), ListHotspotNetworks{}},
      {op<LinkHotspot>(), obj("link_hotspot", peer() + R"(,"network_id":"")"), LinkHotspot{device(1), ""}},
      {op<LinkHotspot>(), obj("link_hotspot", peer() + R"(,"network_id":5)"), std::nullopt},
      {op<UnlinkHotspot>(), obj("unlink_hotspot", peer()), UnlinkHotspot{device(1)}},
      {op<RequestHotspot>(), obj("request_hotspot", R"("peer_device_id":")" + upper(device_text(1)) + "\""), RequestHotspot{device(1)}},
      {op<RequestHotspot>(), obj("request_hotspot", R"("peer_device_id":")" + mixed + "\""), std::nullopt},
      {op<GetHotspot>(), obj("get_hotspot"), GetHotspot{}},
      {N, obj("dismiss_hotspot_request", peer() + R"(,"silence":true)"), DismissHotspotRequest{device(1), true}},
      {N, obj("dismiss_hotspot_request", peer() + R"(,"silence":"true")"), std::nullopt},
      {N, obj("dismiss_hotspot_request", peer() + R"(,"silence":1)"), std::nullopt},
      {N, obj("dismiss_hotspot_request", peer() + R"(,"silence":null)"), std::nullopt},
  });
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // The payload is one the table accepts, so a refusal here is down to the operation.
  for (int o = 0; o < 256; ++o)
    EXPECT_FALSE(decode_command(static_cast<uint8_t>(o), obj("dismiss_hotspot_request", peer() + R"(,"silence":true)")));
}

}  // namespace
}  // namespace korvane::daemon::test
