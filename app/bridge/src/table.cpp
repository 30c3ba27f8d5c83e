#include "table.hpp"

namespace korvane::bridge {
namespace {

// clang-format off
const std::vector<Row> kRows = {
    {1, "accept_file_offer", true, {{Arg::Text, "transfer_id"}, {Arg::Text, "destination_directory"}}, Result::Unit, "accept_file_offer", 37, "accept file offer: "},
    {2, "accept_pairing_invite", true, {{Arg::Text, "qr_token"}}, Result::Unit, "accept_pairing_invite", 4, "pairing acceptance: "},
    {3, "active_probes", true, {}, Result::Count, "", 0, ""},
    {4, "approve_unlock", true, {{Arg::Text, "peer_device_id"}, {Arg::Bytes, "nonce"}, {Arg::Bytes, "signature"}}, Result::Unit, "approve_unlock", 63, ""},
    {5, "attach_coding", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}, {Arg::U64, "from_offset"}}, Result::Unit, "attach_coding", 0, ""},
    {7, "cancel_coding_input", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}, {Arg::U64, "seq"}}, Result::Unit, "send_coding_input", 0, ""},
    {8, "cancel_pairing", true, {{Arg::Text, "session_id"}}, Result::Unit, "cancel_pairing", 15, "pairing cancellation: "},
    {9, "cancel_probe", true, {}, Result::Unit, "", 0, ""},
    {10, "cancel_transfer", true, {{Arg::Text, "transfer_id"}}, Result::Unit, "cancel_transfer", 39, "cancel transfer: "},
    {11, "change_capability", true, {{Arg::Text, "peer_device_id"}, {Arg::Cap, "capability"}, {Arg::Bool, ""}}, Result::Text, "change_capability", 22, "capability change: "},
    {12, "close_terminal", true, {}, Result::Unit, "", 0, ""},
    {13, "complete_platform_panic", true, {}, Result::Unit, "complete_platform_panic", 19, "panic completion: "},
    {14, "connect_bluetooth_speaker", true, {{Arg::Text, "peer_device_id"}, {Arg::Bool, "connect"}}, Result::Unit, "connect_bluetooth_speaker", 0, "bluetooth speaker: "},
    {15, "connect_daemon", false, {}, Result::Core, "", 0, ""},
    {16, "create_group", true, {{Arg::Text, "name"}, {Arg::TextList, "excluded"}}, Result::Unit, "create_group", 30, "create group: "},
    {17, "create_pairing_invite", true, {}, Result::Unit, "create_pairing_invite", 3, "pairing invitation: "},
    {18, "create_runtime", false, {}, Result::Core, "", 0, ""},
    {19, "decide_bluetooth_pairing", true, {{Arg::Bool, "accept"}}, Result::Unit, "decide_bluetooth_pairing", 46, "bluetooth speaker: "},
    {20, "decide_microphone_request", true, {{Arg::Text, "session_id"}, {Arg::Bool, "allow"}}, Result::Unit, "decide_microphone_request", 0, "microphone: "},
    {21, "decide_mirror_request", true, {{Arg::Text, "session_id"}, {Arg::Bool, "allow"}, {Arg::Bool, "control"}}, Result::Unit, "decide_mirror_request", 0, ""},
    {22, "decide_pairing", true, {{Arg::Text, "session_id"}, {Arg::Decision, "decision"}, {Arg::CapList, "capabilities"}}, Result::Unit, "decide_pairing", 0, "pairing decision: "},
    {23, "decide_webcam_request", true, {{Arg::Text, "session_id"}, {Arg::Bool, "allow"}}, Result::Unit, "decide_webcam_request", 0, "webcam: "},
    {24, "delete_clipboard_entry", true, {{Arg::Text, "post_id"}}, Result::Unit, "delete_clipboard_entry", 25, "clipboard delete: "},
    {25, "describe_device", true, {}, Result::Unit, "describe_device", 28, "device describe: "},
    {26, "detach_coding", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}}, Result::Unit, "detach_coding", 0, ""},
    {27, "dismiss_hotspot_request", true, {{Arg::Text, "peer_device_id"}, {Arg::Bool, "silence"}}, Result::Unit, "dismiss_hotspot_request", 0, ""},
    {28, "dismiss_transfer", true, {{Arg::Text, "transfer_id"}}, Result::Unit, "dismiss_transfer", 78, "dismiss transfer: "},
    {29, "drop_mirror_control", true, {}, Result::Unit, "drop_mirror_control", 53, ""},
    {30, "enrol_coding", true, {{Arg::Text, "peer_device_id"}, {Arg::Bytes, "public_key"}, {Arg::Bytes, "proof"}}, Result::Unit, "enrol_coding", 0, ""},
    {31, "enrol_unlock", true, {{Arg::Text, "peer_device_id"}, {Arg::Bytes, "public_key"}, {Arg::Bytes, "proof"}}, Result::Unit, "enrol_unlock", 61, ""},
    {32, "forget_coding", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "forget_coding", 0, ""},
    {33, "forget_device", true, {{Arg::Text, "device_id"}}, Result::Unit, "forget_device", 29, "forget device: "},
    {34, "forget_unlock", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "forget_unlock", 64, ""},
    {35, "get_coding_sessions", true, {}, Result::Unit, "get_coding_sessions", 0, ""},
    {36, "get_hotspot", true, {}, Result::Unit, "get_hotspot", 59, ""},
    {37, "get_lock", true, {}, Result::Unit, "get_lock", 0, ""},
    {38, "get_network_account", true, {}, Result::Unit, "get_network_account", 68, ""},
    {39, "get_unlock", true, {}, Result::Unit, "get_unlock", 60, ""},
    {40, "lend_microphone", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "lend_microphone", 0, "microphone: "},
    {41, "link_hotspot", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "network_id"}}, Result::Unit, "link_hotspot", 56, ""},
    {42, "list_clipboard", true, {}, Result::Unit, "list_clipboard", 24, "clipboard list: "},
    {43, "list_direct_conversations", true, {}, Result::Unit, "list_direct_conversations", 7, "direct conversations: "},
    {44, "list_direct_messages", true, {{Arg::Text, "conversation_id"}, {Arg::U32, "limit"}}, Result::Unit, "list_direct_messages", 17, "direct messages: "},
    {45, "list_group_messages", true, {{Arg::Text, "group_id"}}, Result::Unit, "list_group_messages", 34, "list group messages: "},
    {46, "list_groups", true, {}, Result::Unit, "list_groups", 33, "list groups: "},
    {47, "list_hotspot_networks", true, {}, Result::Unit, "list_hotspot_networks", 55, ""},
    {48, "list_path_switches", true, {}, Result::Unit, "list_path_switches", 71, "list path switches: "},
    {49, "list_services", true, {}, Result::Unit, "list_services", 41, "list services: "},
    {50, "list_transfers", true, {}, Result::Unit, "list_transfers", 40, "list transfers: "},
    {51, "list_trusted_devices", true, {}, Result::Unit, "list_trusted_devices", 1, "trusted devices: "},
    {52, "microphone_capture_failed", true, {{Arg::Text, "reason"}}, Result::Unit, "microphone_capture_failed", 0, "microphone: "},
    {53, "microphone_paused", true, {{Arg::Bool, "paused"}}, Result::Unit, "microphone_paused", 0, "microphone: "},
    {54, "mirror_capture_failed", true, {{Arg::Text, "reason"}}, Result::Unit, "mirror_capture_failed", 0, ""},
    {55, "mirror_projection_result", true, {{Arg::Text, "session_id"}, {Arg::Bool, "granted"}, {Arg::U32, "display_width"}, {Arg::U32, "display_height"}}, Result::Unit, "mirror_projection_result", 0, ""},
    {56, "network_google_begin", true, {{Arg::OptText, "redirect_uri"}}, Result::Unit, "network_google_begin", 76, ""},
    {57, "network_google_cancel", true, {{Arg::Text, "reason"}}, Result::Unit, "network_google_finish", 77, "network: "},
    {58, "network_google_code", true, {{Arg::Text, "code"}, {Arg::Text, "state"}}, Result::Unit, "network_google_finish", 77, "network: "},
    {59, "network_google_id_token", true, {{Arg::Text, "id_token"}}, Result::Unit, "network_google_finish", 77, "network: "},
    {60, "network_join_account_devices", true, {}, Result::Unit, "join_account_devices", 69, ""},
    {61, "network_list_account_devices", true, {}, Result::Unit, "list_account_devices", 84, ""},
    {62, "network_remove_account_device", true, {{Arg::Text, "device_id"}}, Result::Unit, "remove_account_device", 70, ""},
    {63, "network_remove_account_entry", true, {{Arg::Text, "peer"}}, Result::Unit, "remove_account_entry", 85, ""},
    {64, "network_sign_out", true, {}, Result::Unit, "network_sign_out", 67, ""},
    {65, "offer_file", true, {{Arg::Text, "source_path"}, {Arg::TextList, "recipients"}}, Result::Unit, "offer_file", 36, "offer file: "},
    {66, "open_bluetooth_speaker", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "open_bluetooth_speaker", 0, "bluetooth speaker: "},
    {67, "open_terminal", true, {{Arg::Text, ""}, {Arg::U16, ""}, {Arg::Text, ""}, {Arg::U16, ""}, {Arg::U16, ""}, {Arg::OptText, ""}, {Arg::OptText, ""}, {Arg::Port, ""}}, Result::Unit, "", 0, "terminal: "},
    {68, "panic", true, {}, Result::Unit, "panic", 18, "core panic: "},
    {69, "post_clipboard", true, {{Arg::Text, "text"}, {Arg::Bool, "sensitive"}}, Result::Unit, "post_clipboard", 23, "clipboard post: "},
    {70, "post_clipboard_image", true, {{Arg::Text, "source_path"}}, Result::Unit, "post_clipboard_image", 54, "clipboard image: "},
    {71, "prove_coding_lease", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}, {Arg::Bytes, "nonce"}, {Arg::Bytes, "signature"}}, Result::Unit, "prove_coding_lease", 0, ""},
    {72, "recover_core", true, {}, Result::Unit, "", 21, "core recovery: "},
    {73, "refresh_sessions", true, {}, Result::Unit, "get_speaker", 0, "sessions: "},
    {74, "relay_bluetooth_passkey", true, {{Arg::Text, "peer_device_id"}, {Arg::U32, "passkey"}}, Result::Unit, "relay_bluetooth_passkey", 0, "bluetooth speaker: "},
    {75, "release_coding_control", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}}, Result::Unit, "release_coding_control", 0, ""},
    {76, "rename_group", true, {{Arg::Text, "group_id"}, {Arg::Text, "name"}}, Result::Unit, "rename_group", 31, "rename group: "},
    {77, "request_hotspot", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "request_hotspot", 58, ""},
    {78, "request_lock", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "request_lock", 0, ""},
    {79, "request_microphone", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "request_microphone", 74, "microphone: "},
    {80, "request_unlock", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "request_unlock", 62, ""},
    {81, "resize_terminal", true, {{Arg::U16, ""}, {Arg::U16, ""}}, Result::Unit, "", 0, "terminal: "},
    {82, "restart_service", true, {{Arg::Text, "service"}}, Result::Unit, "restart_service", 43, "restart service: "},
    {83, "send_coding_input", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}, {Arg::Bytes, "bytes"}}, Result::Unit, "send_coding_input", 0, ""},
    {84, "send_coding_prompt", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}, {Arg::Text, "text"}}, Result::Unit, "send_coding_input", 0, ""},
    {85, "send_direct_message", true, {{Arg::Text, "conversation_id"}, {Arg::Text, "body"}}, Result::Text, "send_direct_message", 8, "direct message: "},
    {86, "send_group_message", true, {{Arg::Text, "group_id"}, {Arg::Text, "body"}}, Result::Unit, "send_group_message", 35, "send group message: "},
    {87, "set_app_foreground", true, {{Arg::Bool, "is_foreground"}}, Result::Unit, "set_app_foreground", 16, "app visibility: "},
    {88, "set_device_defaults", true, {{Arg::Text, "label"}, {Arg::Text, "platform"}, {Arg::Bytes, "hardware_key"}}, Result::Unit, "set_device_defaults", 26, "device defaults: "},
    {89, "set_device_label", true, {{Arg::OptText, "label"}}, Result::Unit, "set_device_label", 27, "device label: "},
    {90, "set_device_power", true, {{Arg::OptU32, "battery_percent"}, {Arg::OptBool, "charging"}, {Arg::OptBool, "metered"}}, Result::Unit, "set_device_power", 0, "device power: "},
    {91, "set_group_member", true, {{Arg::Text, "group_id"}, {Arg::Text, "device_id"}, {Arg::Bool, "joined"}}, Result::Unit, "set_group_member", 32, "group member: "},
    {92, "set_path_switch", true, {{Arg::Text, "switch"}, {Arg::Bool, "enabled"}}, Result::Unit, "set_path_switch", 72, "switch path: "},
    {93, "set_service_enabled", true, {{Arg::Text, "service"}, {Arg::Bool, "enabled"}}, Result::Unit, "set_service_enabled", 42, "switch service: "},
    {94, "set_speaker_focus", true, {{Arg::Bool, "focused"}}, Result::Unit, "set_speaker_focus", 0, "speaker focus: "},
    {95, "share_mirror", true, {{Arg::Text, "peer_device_id"}, {Arg::Bool, "control"}}, Result::Unit, "share_mirror", 0, ""},
    {96, "share_webcam", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "facing"}}, Result::Unit, "share_webcam", 0, "webcam: "},
    {97, "shutdown", true, {}, Result::Unit, "shutdown", 14, ""},
    {98, "start_event_stream", true, {{Arg::Port, ""}}, Result::Unit, "", 0, ""},
    {99, "start_mirror", true, {{Arg::Text, "peer_device_id"}, {Arg::Bool, "control"}}, Result::Unit, "start_mirror", 50, ""},
    {100, "start_probe", true, {{Arg::U32, "total"}, {Arg::U32, "queue_capacity"}, {Arg::Bool, ""}, {Arg::U32, "item_delay_micros"}, {Arg::Port, ""}}, Result::Unit, "", 0, ""},
    {101, "start_speaker", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "start_speaker", 44, "start speaker: "},
    {102, "start_webcam", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "facing"}}, Result::Unit, "start_webcam", 47, "webcam: "},
    {103, "stop_microphone", true, {}, Result::Unit, "stop_microphone", 75, "microphone: "},
    {104, "stop_mirror", true, {}, Result::Unit, "stop_mirror", 51, ""},
    {105, "stop_speaker", true, {}, Result::Unit, "stop_speaker", 45, "stop speaker: "},
    {106, "stop_webcam", true, {}, Result::Unit, "stop_webcam", 48, "webcam: "},
    {107, "switch_webcam_camera", true, {{Arg::Text, "facing"}}, Result::Unit, "switch_webcam_camera", 49, "webcam: "},
    {108, "take_coding_control", true, {{Arg::Text, "peer_device_id"}, {Arg::Text, "session_id"}}, Result::Unit, "take_coding_control", 0, ""},
    {109, "unlink_hotspot", true, {{Arg::Text, "peer_device_id"}}, Result::Unit, "unlink_hotspot", 57, ""},
    {110, "webcam_capture_failed", true, {{Arg::Text, "reason"}}, Result::Unit, "webcam_capture_failed", 0, "webcam: "},
    {111, "withdraw_file_offer", true, {{Arg::Text, "transfer_id"}}, Result::Unit, "withdraw_file_offer", 38, "withdraw file offer: "},
    {112, "write_terminal", true, {{Arg::Bytes, ""}}, Result::Unit, "", 0, "terminal: "},
    {113, "coding_enrol_statement", false, {{Arg::Text, ""}, {Arg::Text, ""}, {Arg::Bytes, ""}}, Result::Bytes, "", 0, ""},
    {114, "init_app", false, {}, Result::Unit, "", 0, ""},
    {115, "set_app_version", false, {{Arg::Text, ""}}, Result::Unit, "", 0, ""},
    {116, "unlock_enrol_statement", false, {{Arg::Text, ""}, {Arg::Text, ""}, {Arg::Bytes, ""}}, Result::Bytes, "", 0, ""},
};
// clang-format on

}  // namespace

const Row* find_row(int32_t id) {
  if (id < 1 || id > 116 || id == 6) return nullptr;
  const Row& r = kRows[static_cast<size_t>(id < 6 ? id - 1 : id - 2)];
  return r.id == id ? &r : nullptr;
}

std::span<const Row> rows() { return kRows; }

Value read_arg(Cursor& c, Arg kind) {
  switch (kind) {
    case Arg::Text: return c.read_text();
    case Arg::Bytes: return c.read_bytes();
    case Arg::Bool: return c.read_bool();
    case Arg::U16: return uint64_t{c.read_u16()};
    case Arg::U32: return uint64_t{c.read_u32()};
    case Arg::U64: return c.read_u64();
    case Arg::OptText: return c.read_opt_text();
    case Arg::OptU32: return c.read_opt_u32();
    case Arg::OptBool: return c.read_opt_bool();
    case Arg::TextList: return c.read_text_list();
    case Arg::Cap: return uint64_t{c.read_capability()};
    case Arg::CapList: {
      int32_t n = c.read_i32();
      if (n < 0) throw WirePanic("negative count: " + std::to_string(n));
      std::vector<uint8_t> caps;
      for (int32_t i = 0; i < n; ++i) caps.push_back(c.read_capability());
      return Caps{std::move(caps)};
    }
    case Arg::Decision: return uint64_t{c.read_pairing_decision()};
    case Arg::Port: return static_cast<uint64_t>(c.read_stream_port());  // bound after the end check
  }
  throw WirePanic("unknown argument kind");
}

}  // namespace korvane::bridge
