/*
 * Turns core events into the texts of desktop notifications. notify_event picks the handler by the
 * event's type. Speaker, lock and coding events yield one fixed message each, a device snapshot
 * only renews the peer names kept in NotifyState, and a hotspot change is compared with the link
 * records kept there from the view before. Texts carry a {name} token that make fills from the
 * stored names, so a peer's label appears only after a snapshot has brought it; until then the
 * default name stands in.
 */
#include <korvane/daemon/notify.hpp>

namespace korvane::daemon::notify {

namespace {

using Kind = core::HotspotState::Kind;
using Reason = core::HotspotFailureReason;

// The kind also selects the picture on Linux, where the sender looks for the kind plus ".svg",
// such as speaker.svg. A changed kind therefore needs a matching file.
DesktopNotification make(const NotifyState& state, const DeviceId& peer, std::string_view kind,
                         std::string_view summary, std::string_view body,
                         std::optional<std::string> action = std::nullopt) {
  const std::string name = peer_name(state, peer);
  return DesktopNotification{fill_name(summary, name), fill_name(body, name), std::move(action), kind};
}

// Without a default case, a compiler that warns about unhandled enumerators can point out a new
// Reason. The empty text at the end covers a value outside the cases.
std::string_view failed_body(Reason reason) {
  switch (reason) {
    case Reason::not_found: return "{name}'s hotspot didn't turn up in time.";
    case Reason::join_failed:
    case Reason::forgotten: return "Joining it failed. Choose its Wi-Fi again in KorVane.";
    case Reason::declined: return "{name} isn't lending its hotspot right now.";
    case Reason::unreachable: return "Couldn't reach {name}.";
    case Reason::unavailable: return "This laptop can't join Wi-Fi by itself.";
  }
  return "";
}

std::optional<DesktopNotification> link_change(const NotifyState& state, const DeviceId& peer,
                                               const LinkRecord& old, const core::HotspotState& now) {
  constexpr std::string_view hotspot = "hotspot";
  // A repeated state is news only when a failure changes its reason: failed with not_found, then
  // failed with declined, notifies again, while online twice stays silent.
  if (now.kind == old.state) {
    if (now.kind == Kind::failed && now.reason != old.reason) {
      return make(state, peer, hotspot, "Couldn't get {name}'s hotspot", failed_body(now.reason));
    }
    return std::nullopt;
  }
  // Going idle is announced only after online. From asking or failed it falls to the default case
  // below and says nothing.
  if (old.state == Kind::online && now.kind == Kind::idle) {
    return make(state, peer, hotspot, "Left {name}'s hotspot", "This laptop is no longer using it.");
  }
  switch (now.kind) {
    case Kind::asking:
      return make(state, peer, hotspot, "Asking {name} for its hotspot",
                  "This laptop has no internet. {name} will ask you to turn its hotspot on.");
    case Kind::online:
      return make(state, peer, hotspot, "Joined {name}'s hotspot", "This laptop is online through {name}.");
    case Kind::failed:
      return make(state, peer, hotspot, "Couldn't get {name}'s hotspot", failed_body(now.reason));
    default: return std::nullopt;
  }
}

std::vector<DesktopNotification> hotspot_changed(NotifyState& state, const core::HotspotView& view) {
  std::vector<DesktopNotification> out;
  std::map<DeviceId, LinkRecord> next;
  for (const auto& link : view.links) {
    // The texts speak of this laptop borrowing a connection, so links on which it lends are
    // neither announced nor recorded.
    if (link.role == core::HotspotRole::lender) continue;
    auto old = state.link_states.find(link.peer_device_id);
    // A link seen for the first time has nothing to compare with: it is recorded silently, even if
    // it is already online.
    if (old != state.link_states.end()) {
      if (auto n = link_change(state, link.peer_device_id, old->second, link.state)) out.push_back(std::move(*n));
    }
    next[link.peer_device_id] = LinkRecord{link.state.kind, link.state.reason};
  }
  // Replacing the whole map drops peers missing from this view, so one that returns later counts
  // as new. It has to follow the loop, which still reads the old records.
  state.link_states = std::move(next);
  return out;
}

}  // namespace

// Makes one pass and resumes after each token, so a "{name}" inside the name itself is not filled
// again. For "Left {name}'s hotspot" and "Phone", the token is found at 5, the search resumes at
// 11, and the result is "Left Phone's hotspot".
std::string fill_name(std::string_view text, std::string_view name) {
  constexpr std::string_view token = "{name}";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(token, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(name);
    pos = at + token.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string peer_name(const NotifyState& state, const DeviceId& device) {
  auto it = state.peer_names.find(device);
  return it == state.peer_names.end() ? std::string(kDefaultName) : it->second;
}

std::vector<DesktopNotification> notify_event(NotifyState& state, const core::CoreEvent& event) {
  if (const auto* e = std::get_if<core::events::SpeakerOutputSilent>(&event)) {
    return {make(state, e->peer_device_id, "speaker", "This laptop's sound is off",
                 "{name} is playing here, but the sound is muted or turned all the way down. Turn it up to hear it.")};
  }
  if (const auto* e = std::get_if<core::events::LockedByPeer>(&event)) {
    return {make(state, e->peer_device_id, "lock", "Locked from {name}", "{name} locked this laptop through KorVane.")};
  }
  if (const auto* e = std::get_if<core::events::CodingControlTaken>(&event)) {
    return {make(state, e->peer_device_id, "coding", "{name} is typing in a coding session",
                 "For the next 30 minutes {name} can answer and prompt in this laptop's terminal.",
                 std::string("Open session"))};
  }
  if (const auto* e = std::get_if<core::events::TrustedDevicesSnapshot>(&event)) {
    std::map<DeviceId, std::string> names;
    for (const auto& d : e->devices) {
      // A device without a label is left out, so that peer_name falls back to the default name
      // instead of an empty one.
      if (!d.device_label.empty()) names[d.device_id] = d.device_label;
    }
    state.peer_names = std::move(names);
    return {};
  }
  if (const auto* e = std::get_if<core::events::HotspotChanged>(&event)) return hotspot_changed(state, e->view);
  return {};
}

}  // namespace korvane::daemon::notify
