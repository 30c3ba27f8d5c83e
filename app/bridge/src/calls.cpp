/*
 * Turns one call, a job with its table row and typed arguments, into a plan: either a refusal text
 * or the commands to send. The row's id picks the error wording first; then the arguments are
 * checked in table order while their canonical values gather in a JSON object, and that object is
 * shaped into the command. Most fields are handled by name and kind, so a new row often needs no
 * code here, while rows with a special shape are picked out by id. Nothing is sent and no state is
 * kept between calls; the one outside source is the random generator behind the generated ids.
 */
#include "calls.hpp"

#include <korvane/daemon/command_json.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/pairing_wire.hpp>

#include <base/random.hpp>
#include <base/text.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace korvane::bridge {
namespace {

using nlohmann::json;

// Indexed by the number a capability argument carries, so the order is part of the contract: 2
// means send_file. A name inserted in the middle would rename all those after it.
constexpr std::string_view kCapabilities[] = {
    "message",   "sync",     "send_file",    "receive_file", "terminal",     "screen_view",    "screen_control",
    "unattended_access", "clipboard", "presence", "audio_output", "camera", "screen_share", "remote_control",
    "hotspot",   "unlock",   "lock",         "coding_sessions", "microphone"};
// Indexed by the decision argument. The choice of wire number in plan_call relies on confirm
// staying at index 0.
constexpr std::string_view kDecisions[] = {"confirm", "reject", "mismatch"};
// Searched by text, not indexed, so the order is free here, as it is for the path switches and the
// sign-in ends below.
constexpr std::string_view kServices[] = {"messaging", "clipboard", "presence", "transfer", "groups",
                                          "pairing",   "speaker",   "webcam",   "microphone", "mirror",
                                          "hotspot",   "unlock",    "lock",     "coding_sessions"};
constexpr std::string_view kPathSwitches[] = {"lan_candidates",   "hole_punching", "circle_removal",
                                              "session_resume",   "unlock_proximity", "key_refresh",
                                              "lazy_images",      "coding_sessions_relay"};
constexpr std::string_view kSignInEnds[] = {"cancelled", "no_account", "timed_out", "unavailable"};

// Families whose failures read alike.
const std::set<int32_t> kMirrorIds = {21, 29, 54, 55, 95, 99, 104};
const std::set<int32_t> kHotspotIds = {27, 36, 41, 47, 77, 109};
const std::set<int32_t> kNetworkIds = {38, 56, 57, 58, 59, 60, 61, 62, 63, 64};
// Reach only a core in this process.
const std::set<int32_t> kCodingIds = {5, 7, 26, 30, 32, 35, 71, 75, 83, 84, 108};
const std::set<int32_t> kLockIds = {37, 78};
// Word their failures by the bare kind; a bad device id reads as the hotspot family's.
const std::set<int32_t> kUnlockIds = {4, 31, 34, 39, 80};

bool known(std::span<const std::string_view> names, const std::string& text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool is_device_field(std::string_view f) {
  return f == "peer_device_id" || f == "device_id" || f == "recipients" || f == "excluded";
}
bool is_uuid_field(std::string_view f) {
  return f == "transfer_id" || f == "post_id" || f == "session_id" || f == "group_id" || f == "conversation_id";
}

// A device id text in its canonical form; none when it does not parse.
std::optional<std::string> device_text(const std::string& text) {
  auto id = protocol::parse_device_id(text);
  if (!id) return std::nullopt;
  return protocol::device_id_text(*id);
}

// Throws instead of returning an empty id, so a command never goes out with a blank request or
// message id.
std::string fresh_uuid_text() {
  auto id = base::uuid_v4();
  if (!id) throw WirePanic("no random source");
  return base::uuid_text(*id);
}

// The kind must match the alternative held in the value, or std::get throws; all three integer
// widths are held as uint64_t. A null result means that the argument is absent, and plan_call then
// leaves the field out.
json plain_json(const Value& v, Arg kind) {
  switch (kind) {
    case Arg::Text: return std::get<std::string>(v);
    case Arg::Bytes: return std::get<Bytes>(v);
    case Arg::Bool: return std::get<bool>(v);
    case Arg::U16:
    case Arg::U32:
    case Arg::U64: return std::get<uint64_t>(v);
    case Arg::OptText: {
      const auto& o = std::get<std::optional<std::string>>(v);
      return o ? json(*o) : json();
    }
    case Arg::OptU32: {
      const auto& o = std::get<std::optional<uint32_t>>(v);
      return o ? json(*o) : json();
    }
    case Arg::OptBool: {
      const auto& o = std::get<std::optional<bool>>(v);
      return o ? json(*o) : json();
    }
    case Arg::TextList: return std::get<std::vector<std::string>>(v);
    case Arg::Cap: return std::string(kCapabilities[std::get<uint64_t>(v)]);
    case Arg::CapList: {
      // Ascending by index, each capability once.
      std::vector<uint8_t> caps = std::get<Caps>(v).list;
      // std::unique drops only neighbouring repeats, so the sort must come first: 5, 2, 5 becomes
      // 2, 5, 5, then 2, 5, and yields send_file, screen_view.
      std::sort(caps.begin(), caps.end());
      caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
      json a = json::array();
      for (uint8_t c : caps) a.push_back(std::string(kCapabilities[c]));
      return a;
    }
    case Arg::Decision: return std::string(kDecisions[std::get<uint64_t>(v)]);
    // Leaves the switch and yields null, so a port argument never shows up in a command.
    case Arg::Port: break;
  }
  return nullptr;
}

// The texts a call answers a failed check with.
struct Texts {
  std::string device;  // a device id that does not parse
  std::string uuid;    // a UUID argument that does not parse
  std::string other;   // every other check
};

// Only the device text departs from the call's own prefix, and only for the coding, lock, unlock
// and hotspot families. A network call answers "network: invalid_input" to all three.
Texts texts_of(const Row& row, const std::string& prefix) {
  std::string invalid = prefix + "invalid_input";
  if (kCodingIds.count(row.id) || kLockIds.count(row.id) || kUnlockIds.count(row.id) || kHotspotIds.count(row.id))
    return {"hotspot: invalid_input", invalid, invalid};
  return {invalid, invalid, invalid};
}

// An unlisted reason is replaced, not refused. The returned view points at a literal, so it stays
// valid after the argument is gone.
std::string_view webcam_reason(const std::string& t) {
  for (std::string_view r : {"overheated", "permission_denied", "camera_taken"})
    if (t == r) return r;
  return "camera_unavailable";
}
std::string_view microphone_reason(const std::string& t) {
  return t == "permission_denied" ? "permission_denied" : "microphone_unavailable";
}
std::string_view mirror_reason(const std::string& t) {
  for (std::string_view r : {"locked", "overheated", "projection_ended"})
    if (t == r) return r;
  return "encoder_failed";
}

// The operation sent without a body in daemon mode, where the daemon builds the command.
uint16_t bare_wire(int32_t id) {
  // Zero means that the call is not one of these, and plan_call then keeps the wire number of the
  // row.
  switch (id) {
    case 17: return 3;   // create_pairing_invite
    case 25: return 28;  // describe_device
    case 51: return 1;   // list_trusted_devices: the greeting
    case 46: return 33;  // list_groups
    case 43: return 7;   // list_direct_conversations
    case 42: return 24;  // list_clipboard
    default: return 0;
  }
}

}  // namespace

// The family sets win over the row's own prefix. Their texts end in a colon and a space because
// the kind is appended directly: id 21 gives "mirror: invalid_input".
std::string call_prefix(const Row& row) {
  if (kMirrorIds.count(row.id)) return "mirror: ";
  if (kHotspotIds.count(row.id)) return "hotspot: ";
  if (kNetworkIds.count(row.id)) return "network: ";
  return std::string(row.prefix);
}

Plan plan_call(const Job& job) {
  const Row& row = *job.row;
  Plan plan;
  plan.prefix = call_prefix(row);
  const Texts texts = texts_of(row, plan.prefix);
  const bool coding = kCodingIds.count(row.id) > 0;
  // Returns a copy of the plan with its prefix and unsent text already set. No refusal comes after
  // a command has been added, so a refused plan has an empty send list.
  auto refuse = [&](std::string text) {
    plan.refusal = std::move(text);
    return plan;
  };

  if (kCodingIds.count(row.id) || kLockIds.count(row.id)) plan.unsent = "feature_unavailable";
  else if (row.id == 90) plan.unsent = "";  // set_device_power: nothing to send it with
  else plan.unsent = plan.prefix + "invalid_input";

  if (row.id == 73) {  // refresh_sessions: the four session views, in order
    static constexpr std::pair<std::string_view, uint16_t> views[] = {
        {"get_speaker", 80}, {"get_webcam", 81}, {"get_microphone", 82}, {"get_mirror", 83}};
    // The views take no arguments, so this call leaves before the argument loop. Each view is sent
    // with its command object, not bare.
    for (auto [name, wire] : views) plan.sends.push_back({json{{"command", name}}, wire, false});
    return plan;
  }

  // The lease proof's nonce is looked at before its device id.
  if (row.id == 71 && job.bytes(2).size() != 32) return refuse("coding: invalid_input");

  // Holds the checked values by field name. Rows without a case of their own copy it whole into
  // the command; the others pick from it.
  json f = json::object();
  // The first failing argument ends the call, so the table order decides which text is answered
  // when several are bad. The device and UUID branches stand before the branches that look at the
  // name alone.
  for (size_t i = 0; i < row.args.size(); ++i) {
    const ArgSpec& a = row.args[i];
    const std::string field(a.field);
    const Value& v = job.args[i];
    if (a.kind == Arg::Text && is_device_field(a.field)) {
      auto t = device_text(job.text(i));
      if (!t) return refuse(texts.device);
      f[field] = *t;
    } else if (a.kind == Arg::TextList && is_device_field(a.field)) {
      // One bad id refuses the whole list. An empty list passes and is sent as an empty array;
      // repeats are kept.
      json ids = json::array();
      for (const auto& s : std::get<std::vector<std::string>>(v)) {
        auto t = device_text(s);
        if (!t) return refuse(texts.device);
        ids.push_back(*t);
      }
      f[field] = std::move(ids);
    } else if (a.kind == Arg::Text && is_uuid_field(a.field) && !coding) {
      // A coding call does not enter this branch: its session id goes on as the text it was given.
      auto id = daemon::parse_uuid_text(job.text(i));
      // The nil UUID parses, but only a conversation id is refused for it.
      const bool nil = id && std::all_of(id->begin(), id->end(), [](uint8_t b) { return b == 0; });
      // Transfer and group ids answer with a fixed family text, whatever prefix the call has.
      if (field == "transfer_id" && !id) return refuse("transfer: invalid_input");
      if (field == "group_id" && !id) return refuse("group: invalid_input");
      if (!id || (field == "conversation_id" && nil)) return refuse(texts.uuid);
      f[field] = base::uuid_text(*id);
    } else if (field == "facing") {
      if (job.text(i) != "front" && job.text(i) != "back") return refuse(texts.other);
      f[field] = job.text(i);
    } else if (field == "nonce") {
      // Row 4 has a text of its own without a prefix; the other rows use the coding wording.
      if (job.bytes(i).size() != 32) return refuse(row.id == 4 ? "invalid nonce" : "coding: invalid_input");
      f[field] = job.bytes(i);
    } else if (field == "limit") {
      // Both ends are allowed: 1 and 200 pass, 0 and 201 are refused.
      if (job.number(i) < 1 || job.number(i) > 200) return refuse(texts.other);
      f[field] = job.number(i);
    } else if (field == "hardware_key") {
      if (job.bytes(i).size() != 32) return refuse(texts.other);
      f[field] = job.bytes(i);
    } else if (field == "qr_token") {
      const std::string& t = job.text(i);
      // The length is tested first, so the decoder never sees an empty text or one over 3072
      // bytes. The decoded invite is dropped and the text is forwarded as given.
      if (t.empty() || t.size() > 3072 || !pairing_wire::invite_from_text(t)) return refuse("pairing invitation: invalid_input");
      f[field] = t;
    } else if (field == "service") {
      if (!known(kServices, job.text(i))) return refuse("invalid service");
      f[field] = job.text(i);
    } else if (field == "switch") {
      if (!known(kPathSwitches, job.text(i))) return refuse("invalid path switch");
      f[field] = job.text(i);
    } else if (field == "platform") {
      const std::string& t = job.text(i);
      // The match is case-sensitive, and an unknown platform becomes Unspecified instead of a
      // refusal.
      f[field] = t == "linux" ? "Linux" : t == "android" ? "Android" : t == "windows" ? "Windows" : "Unspecified";
    } else if (field == "reason") {
      const std::string& t = job.text(i);
      // Only row 57 refuses an unknown reason. The other rows map it to their family's fallback,
      // so a stop report still goes out.
      if (row.id == 57) {
        if (!known(kSignInEnds, t)) return refuse(texts.other);
        f[field] = t;
      } else {
        f[field] = std::string(row.id == 110 ? webcam_reason(t) : row.id == 52 ? microphone_reason(t) : mirror_reason(t));
      }
    } else if (field == "battery_percent") {
      const auto& o = std::get<std::optional<uint32_t>>(v);
      // A value of 256 or more is left out like an absent one: 255 is sent, 300 is not, and
      // neither refuses the call.
      if (o && *o < 256) f[field] = *o;
    } else if (!a.field.empty()) {
      json j = plain_json(v, a.kind);
      if (!j.is_null()) f[field] = std::move(j);
    }
  }
  // The direct message's body: 1 to 65536 bytes of UTF-8.
  if (row.id == 85 && (job.text(1).empty() || job.text(1).size() > 65536)) return refuse(texts.other);

  json cmd = json::object();
  cmd["command"] = std::string(row.command);
  switch (row.id) {
    case 11:  // change_capability: an intent with a request id of its own
      // The same id goes into the intent and into the plan's value, so the reply names the request
      // that was sent.
      plan.value = fresh_uuid_text();
      cmd["intent"] = {{"request_id", plan.value}, {"peer_device_id", f["peer_device_id"]},
                       {"capability", f["capability"]}, {"action", job.flag(2) ? "grant" : "revoke"}};
      break;
    case 44: cmd["query"] = {{"conversation_id", f["conversation_id"]}, {"limit", f["limit"]}}; break;
    case 85:  // send_direct_message: a draft with a message id of its own
      plan.value = fresh_uuid_text();
      cmd["draft"] = {{"conversation_id", f["conversation_id"]}, {"message_id", plan.value}, {"body", job.text(1)}};
      break;
    case 57: cmd["result"] = {{"kind", "ended"}, {"reason", f["reason"]}}; break;
    case 58: cmd["result"] = {{"kind", "code"}, {"code", job.text(0)}, {"state", job.text(1)}}; break;
    case 59: cmd["result"] = {{"kind", "id_token"}, {"id_token", job.text(0)}}; break;
    case 7:
    case 83:
    case 84: {
      // The three session calls share the session and device fields and differ only in the action:
      // keys carry bytes, a prompt carries text, a cancel carries a sequence number.
      cmd["session_id"] = job.text(1);
      cmd["peer_device_id"] = f["peer_device_id"];
      if (row.id == 83) cmd["action"] = {{"kind", "keys"}, {"bytes", job.bytes(2)}};
      else if (row.id == 84) cmd["action"] = {{"kind", "prompt"}, {"text", job.text(2)}};
      else cmd["action"] = {{"kind", "cancel"}, {"seq", job.number(2)}};
      break;
    }
    default:
      for (auto& [k, val] : f.items()) cmd[k] = val;
  }
  uint16_t wire = row.wire;
  // The decision index picks the operation: 0 gives 5, while 1 and 2 give 6.
  if (row.id == 22) wire = job.number(1) == 0 ? 5 : 6;  // confirm, or reject and mismatch
  uint16_t bare = bare_wire(row.id);
  // A bare wire number replaces the row's, yet the command is still built and stored, so the plan
  // also serves the mode that does not use wire numbers.
  plan.sends.push_back({std::move(cmd), bare ? bare : wire, bare != 0});
  return plan;
}

}  // namespace korvane::bridge
