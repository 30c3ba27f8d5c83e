#include <korvane/tray_model/menu.hpp>

#include <base/white_space.hpp>

#include <algorithm>

namespace korvane::tray {

namespace item {
bool operator==(const Submenu& a, const Submenu& b) { return a.label == b.label && a.items == b.items; }
}  // namespace item

namespace {

constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kEllipsis = "\u2026";

using protocol::Capability;

TrayMenuItem text(std::string t) { return {item::Text{std::move(t)}}; }
TrayMenuItem action(std::string label, TrayAction a, bool enabled = true) {
  return {item::Action{std::move(label), a, enabled}};
}

std::optional<PeerReach> reach_of(const TrayState& s, const DeviceId& d) {
  auto it = s.reach.find(d);
  if (it == s.reach.end()) return std::nullopt;
  return it->second;
}

std::string reach_text(std::optional<PeerReach> r) {
  if (!r) return "Checking" + std::string(kEllipsis);
  switch (*r) {
    case PeerReach::LocalNetwork: return "Connected on this network";
    case PeerReach::Tailnet:
    case PeerReach::Direct: return "Connected over the internet";
    case PeerReach::Relayed: return "Connected through KorVane";
    case PeerReach::Connecting: return "Connecting" + std::string(kEllipsis);
    case PeerReach::LocalOnly: return "Away" + std::string(kDot) + "connects on the same network";
    case PeerReach::NoTailnetHere: return "Away" + std::string(kDot) + "turn on Tailscale here to reach it";
    case PeerReach::NoNetworkHere: return "Away" + std::string(kDot) + "sign in to the KorVane network here to reach it";
    case PeerReach::Unreachable: break;
  }
  return "Not connected";
}

const core::RawSummary* find_device(const TrayState& s, const DeviceId& d) {
  for (const auto& x : s.devices)
    if (x.device_id == d) return &x;
  return nullptr;
}

std::string session_device(const TrayState& s, const std::optional<DeviceId>& d) {
  const core::RawSummary* found = d ? find_device(s, *d) : nullptr;
  return found ? device_name(*found) : "a device";
}

bool has(const core::RawSummary& d, Capability c) {
  return std::find(d.inbound_capabilities.begin(), d.inbound_capabilities.end(), c) != d.inbound_capabilities.end();
}

void append_section(std::vector<TrayMenuItem>& menu, std::vector<TrayMenuItem> section) {
  if (section.empty()) return;
  if (!menu.empty()) menu.push_back({item::Separator{}});
  for (auto& i : section) menu.push_back(std::move(i));
}

std::string format_time(uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  uint64_t h = s / 3600, m = (s % 3600) / 60;
  if (m == 0) return std::to_string(h) + " h";
  return std::to_string(h) + " h " + std::to_string(m) + " min";
}

std::vector<TrayMenuItem> offers_section(const TrayState& s, uint64_t now_ms) {
  std::vector<TrayMenuItem> out;
  auto offers = ordered_offers(s);
  std::erase_if(offers, [&](const auto& o) { return o.second->expires_at_ms <= now_ms; });
  if (offers.empty()) return out;
  out.push_back(text("Needs you"));
  for (size_t i = 0; i < offers.size() && i < 3; ++i) {
    const auto& [id, o] = offers[i];
    std::string label = "Accept " + o->file_name + " from " + session_device(s, o->origin_device_id) +
                        std::string(kDot) + format_bytes(o->size_bytes);
    std::vector<TrayMenuItem> items;
    items.push_back(action("Save to Downloads", act::SaveOffer{id}));
    items.push_back(action("Open in KorVane", act::Open{TrayPage::files}));
    out.push_back({item::Submenu{std::move(label), std::move(items)}});
  }
  if (offers.size() > 3)
    out.push_back(action(std::to_string(offers.size() - 3) + " more in KorVane", act::Open{TrayPage::files}));
  return out;
}

std::vector<TrayMenuItem> live_section(const TrayState& s) {
  std::vector<TrayMenuItem> out;
  auto from = [&](const std::optional<DeviceId>& d) { return "from " + session_device(s, d); };
  auto waiting = [&](const std::optional<DeviceId>& d) { return "waiting for " + session_device(s, d) + " to allow it"; };
  auto stop = [&](std::string prefix, TrayTarget t, std::string state) {
    out.push_back(action(std::move(prefix) + std::move(state), act::Stop{t}));
  };

  if (const auto& v = s.speaker; v && v->peer_device_id) {
    using P = core::SpeakerPhase;
    P p = v->state.phase;
    if (p == P::offering || p == P::playing || p == P::stalled)
      stop("Stop sound" + std::string(kDot), TrayTarget::speaker,
           v->role == core::SpeakerRole::speaker ? from(v->peer_device_id)
                                                 : "playing on " + session_device(s, v->peer_device_id));
  }
  if (const auto& v = s.webcam; v && v->peer_device_id) {
    using P = core::WebcamPhase;
    P p = v->state.phase;
    std::string prefix = "Stop webcam" + std::string(kDot);
    if (p == P::requesting || p == P::awaiting_consent)
      stop(prefix, TrayTarget::webcam, waiting(v->peer_device_id));
    else if (p == P::offering || p == P::live || p == P::stalled)
      stop(prefix, TrayTarget::webcam, from(v->peer_device_id));
  }
  if (const auto& v = s.microphone; v && v->peer_device_id) {
    using P = core::MicrophonePhase;
    P p = v->state.phase;
    std::string prefix = "Stop microphone" + std::string(kDot);
    if (p == P::requesting || p == P::awaiting_consent)
      stop(prefix, TrayTarget::microphone, waiting(v->peer_device_id));
    else if (p == P::paused)
      stop(prefix, TrayTarget::microphone, "paused on " + session_device(s, v->peer_device_id));
    else if (p == P::offering || p == P::live || p == P::stalled)
      stop(prefix, TrayTarget::microphone, from(v->peer_device_id));
  }
  if (const auto& v = s.mirror; v && v->peer_device_id) {
    using P = core::MirrorPhase;
    P p = v->state.phase;
    std::string prefix = "Stop screen" + std::string(kDot);
    if (p == P::requesting || p == P::awaiting_consent || p == P::awaiting_projection)
      stop(prefix, TrayTarget::mirror, waiting(v->peer_device_id));
    else if (p == P::offering || p == P::needs_viewer || p == P::live || p == P::stalled)
      stop(prefix, TrayTarget::mirror, session_device(s, v->peer_device_id) + "'s screen");
  }

  if (s.hotspot) {
    using K = core::HotspotState::Kind;
    for (const auto& link : s.hotspot->links) {
      if (link.role != core::HotspotRole::borrower) continue;
      std::string who = session_device(s, link.peer_device_id);
      if (link.state.kind == K::asking || link.state.kind == K::joining)
        out.push_back(text("Getting internet from " + who + std::string(kEllipsis)));
      else if (link.state.kind == K::online)
        out.push_back(text("Online through " + who + "'s hotspot" + std::string(kDot) + format_bytes(link.bytes) +
                           " so far"));
    }
  }
  auto transfers = [&](const std::map<TransferId, TransferEntry>& map, std::string_view verb, std::string_view button,
                       bool incoming) {
    size_t n = 0;
    for (const auto& [id, e] : map) {
      if (n++ == 3) break;
      std::string label = std::string(verb) + (e.file_name ? *e.file_name : std::string("a file")) +
                          std::string(kDot) + format_progress(e);
      std::vector<TrayMenuItem> items;
      if (incoming)
        items.push_back(action(std::string(button), act::CancelTransfer{id}));
      else
        items.push_back(action(std::string(button), act::StopSending{id}));
      out.push_back({item::Submenu{std::move(label), std::move(items)}});
    }
  };
  transfers(s.receiving, "Receiving ", "Cancel", true);
  transfers(s.sending, "Sending ", "Stop sending", false);

  if (!out.empty()) out.insert(out.begin(), text("Live now"));
  return out;
}

std::vector<TrayMenuItem> device_section(const TrayState& s, const core::RawSummary& d) {
  std::vector<TrayMenuItem> out;
  auto r = reach_of(s, d.device_id);
  bool usable = !r || *r == PeerReach::LocalNetwork || *r == PeerReach::Tailnet || *r == PeerReach::Direct;
  bool reachable = usable || *r == PeerReach::Relayed;
  std::string reason;
  if (r && *r == PeerReach::Relayed)
    reason = "needs the same Wi-Fi";
  else if (r && *r == PeerReach::Connecting)
    reason = "connecting" + std::string(kEllipsis);
  else if (r && !usable)
    reason = "not connected";
  auto entry = [&](std::string label, TrayAction a, bool enabled, const std::string& why) {
    out.push_back(action(enabled ? std::move(label) : label + std::string(kDot) + why, a, enabled));
  };

  entry("Send a file" + std::string(kEllipsis), act::SendFile{d.device_id}, reachable, reason);

  bool stopped_or_idle_mirror = !s.mirror || s.mirror->state.phase == core::MirrorPhase::stopped ||
                                s.mirror->state.phase == core::MirrorPhase::idle;
  if (has(d, Capability::screen_share) && s.mirror_viewer != core::MirrorViewerStatus::no_viewer &&
      stopped_or_idle_mirror)
    entry(d.device_platform == static_cast<uint8_t>(protocol::DevicePlatform::Android) ? "Show phone screen"
                                                                                         : "Show screen",
          act::ShowScreen{d.device_id, has(d, Capability::remote_control)}, usable, reason);

  auto sink_ok = [](const std::optional<core::SinkStatus>& k) {
    return k != core::SinkStatus::not_installed && k != core::SinkStatus::unavailable;
  };
  if (has(d, Capability::camera) && sink_ok(s.webcam_sink) &&
      (!s.webcam || s.webcam->state.phase == core::WebcamPhase::stopped ||
       s.webcam->state.phase == core::WebcamPhase::idle))
    entry("Webcam", act::Start{TrayTarget::webcam, d.device_id}, usable, reason);
  if (has(d, Capability::microphone) && sink_ok(s.microphone_sink) &&
      (!s.microphone || s.microphone->state.phase == core::MicrophonePhase::stopped ||
       s.microphone->state.phase == core::MicrophonePhase::idle))
    entry("Microphone", act::Start{TrayTarget::microphone, d.device_id}, usable, reason);
  if (has(d, Capability::audio_output)) {
    using P = core::SpeakerPhase;
    bool running = s.speaker && (s.speaker->state.phase == P::offering || s.speaker->state.phase == P::playing ||
                                 s.speaker->state.phase == P::stalled);
    if (!running) entry("Play sound", act::Start{TrayTarget::speaker, d.device_id}, usable, reason);
  }
  if (has(d, Capability::hotspot) && s.hotspot && s.hotspot->connectivity != core::HotspotConnectivity::full) {
    using K = core::HotspotState::Kind;
    bool askable = std::any_of(s.hotspot->links.begin(), s.hotspot->links.end(), [&](const core::HotspotLinkView& l) {
      return l.peer_device_id == d.device_id && l.role == core::HotspotRole::borrower &&
             (l.state.kind == K::idle || l.state.kind == K::silenced || l.state.kind == K::failed);
    });
    if (askable) {
      std::string why = r && *r == PeerReach::Connecting ? "connecting" + std::string(kEllipsis) : "not connected";
      entry("Get internet", act::GetInternet{d.device_id}, reachable, why);
    }
  }
  return out;
}

}  // namespace

std::string device_name(const core::RawSummary& device) {
  std::string_view label = base::trim_white_space(device.device_label);
  if (!label.empty()) return std::string(label);
  return device.device_platform == static_cast<uint8_t>(protocol::DevicePlatform::Android) ? "Your phone"
                                                                                           : "Unnamed device";
}

std::string device_line(const TrayState& state, const core::RawSummary& device) {
  return device_name(device) + std::string(kDot) + reach_text(reach_of(state, device.device_id));
}

std::string format_bytes(uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB"};
  size_t unit = n < 999950ULL ? 0 : n < 999949950ULL ? 1 : n < 999949949950ULL ? 2 : 3;
  // Tenths of each unit in turn, rounded half up; 128 bits hold ten times any 64-bit count.
  unsigned __int128 below = static_cast<unsigned __int128>(n) * 10;
  unsigned __int128 tenths = (below + 500) / 1000;
  for (size_t k = 0; k < unit; ++k) {
    below = tenths;
    tenths = (tenths + 500) / 1000;
  }
  auto decimal = [](unsigned __int128 v) {
    std::string out;
    do {
      out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return out;
  };
  std::string u(kUnits[unit]);
  if (below <= 999499) return decimal(tenths / 10) + "." + decimal(tenths % 10) + " " + u;
  return decimal((tenths + 5) / 10) + " " + u;
}

std::string format_progress(const TransferEntry& e) {
  std::string out = format_bytes(e.done_bytes) + " of " + format_bytes(e.total_bytes);
  if (e.eta) {
    using K = core::TransferEta::Kind;
    if (e.eta->kind == K::stalled)
      out += std::string(kDot) + "Paused";
    else if (e.eta->kind == K::remaining_seconds)
      out += std::string(kDot) + format_time(e.eta->seconds) + " left";
  }
  return out;
}

TrayMenu build_menu(const TrayState& s, uint64_t now_ms) {
  TrayMenu menu;
  auto devices = ordered_devices(s);
  const core::RawSummary* current = nullptr;
  if (s.chosen_device) current = find_device(s, *s.chosen_device);
  if (!current && !devices.empty()) current = devices.front();

  if (devices.empty()) {
    menu.items.push_back(text("No devices yet"));
  } else if (devices.size() == 1) {
    menu.items.push_back(text(device_line(s, *devices.front())));
  } else {
    std::vector<TrayMenuItem> choices;
    for (const auto* d : devices)
      choices.push_back({item::Choice{device_line(s, *d), act::Focus{d->device_id}, d == current}});
    menu.items.push_back({item::Submenu{device_line(s, *current), std::move(choices)}});
  }
  append_section(menu.items, offers_section(s, now_ms));
  append_section(menu.items, live_section(s));
  if (current) append_section(menu.items, device_section(s, *current));
  std::vector<TrayMenuItem> app;
  app.push_back(action("Open KorVane", act::Open{TrayPage::home}));
  app.push_back(action("Settings" + std::string(kEllipsis), act::Open{TrayPage::settings}));
  app.push_back(action("Hide this icon", act::Hide{}));
  append_section(menu.items, std::move(app));

  menu.tooltip = current ? "KorVane" + std::string(kDot) + device_name(*current) + std::string(kDot) +
                               reach_text(reach_of(s, current->device_id))
                         : "KorVane";
  menu.offer_pending = std::any_of(s.offers.begin(), s.offers.end(),
                                   [&](const auto& o) { return o.second.expires_at_ms > now_ms; });
  return menu;
}

}  // namespace korvane::tray
