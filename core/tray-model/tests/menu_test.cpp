// The menu built from tray states: the device sections for 0, 1 and 2 devices under every reach,
// offers, what runs now, the current device's entries, the tooltip, and the byte and time texts.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace {

using namespace tray_test;
using protocol::Capability;
using Lines = std::vector<std::string>;

const std::string D = " \u00b7 ";  // the joiner
const std::string E = "\u2026";     // the ellipsis

// Gives a test device every capability the entries below depend on, so an entry that is absent or
// off has another cause.
const std::vector<Capability> kAll = {Capability::screen_share, Capability::remote_control, Capability::camera,
                                      Capability::microphone,   Capability::audio_output,   Capability::hotspot};

// The closing entries of the menu, kept in one place because the tests that compare a whole menu
// all end with them.
Lines app_entries() { return {"A Open KorVane", "A Settings" + E, "A Hide this icon"}; }

// Flattens the parts in order, so an expected menu can mix literal lines with the lists built by
// helpers.
Lines join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A hotspot view with an idle borrower link to the device, so that "Get internet" shows.
core::HotspotView idle_link(const DeviceId& d) {
  // Connectivity and the link's state stay at their defaults; tests that need another state change
  // links[0] afterwards.
  core::HotspotView h;
  core::HotspotLinkView l;
  l.peer_device_id = d;
  l.role = core::HotspotRole::borrower;
  h.links.push_back(l);
  return h;
}

// The pairs sit on both sides of each rounding step. The value is first rounded to tenths of its
// unit: 1449 is 14.49 tenths and gives 1.4 kB, 1450 is 14.5 and gives 1.5 kB. From 100 on the
// tenths are rounded away too: 999450 becomes 999.5 and then 1000 kB. Only when the tenths reach
// 10000, as for 999950, does the next unit take over with 1.0 MB. TB is the last unit, and the
// maximum value would wrap around if half a unit were added to it before dividing.
TEST(TrayMenuBytes, DecimalUnitsInTenthsRoundedHalfUp) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1449, "1.4 kB"},
      {1450, "1.5 kB"},
      {99949, "99.9 kB"},
      {99950, "100 kB"},
      {999449, "999 kB"},
      {999450, "1000 kB"},
      {999949, "1000 kB"},
      {999950, "1.0 MB"},
      {99950000, "100 MB"},
      {999949949, "1000 MB"},
      {999949950, "1.0 GB"},
      {999949949949, "1000 GB"},
      {999949949950, "1.0 TB"},
      {std::numeric_limits<uint64_t>::max(), "18446744 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(TrayMenuBytes, ProgressWithEachEstimate) {
  using K = core::TransferEta::Kind;
  // Name and byte counts stay fixed at 1500 of 2000000, so the cases differ only in the estimate.
  auto with = [](std::optional<core::TransferEta> eta) { return format_progress(TransferEntry{eta, "x", 1500, 2000000}); };
  const std::string base = "1.5 kB of 2.0 MB";
  // No estimate, unknown and complete all leave the bare byte counts. Remaining time is cut down,
  // not rounded: 3599 seconds read 59 min. Zero minutes are left out, so 7259 seconds read 2 h.
  // The maximum is 5124095576030431 hours and 15 seconds, which again leaves no minutes to show.
  const std::pair<std::optional<core::TransferEta>, std::string> cases[] = {
      {std::nullopt, base},
      {core::TransferEta{K::unknown, 0}, base},
      {core::TransferEta{K::complete, 0}, base},
      {core::TransferEta{K::stalled, 0}, base + D + "Paused"},
      {core::TransferEta{K::remaining_seconds, 0}, base + D + "0s left"},
      {core::TransferEta{K::remaining_seconds, 59}, base + D + "59s left"},
      {core::TransferEta{K::remaining_seconds, 60}, base + D + "1 min left"},
      {core::TransferEta{K::remaining_seconds, 3599}, base + D + "59 min left"},
      {core::TransferEta{K::remaining_seconds, 3600}, base + D + "1 h left"},
      {core::TransferEta{K::remaining_seconds, 3660}, base + D + "1 h 1 min left"},
      {core::TransferEta{K::remaining_seconds, 7200 + 59}, base + D + "2 h left"},
      {core::TransferEta{K::remaining_seconds, std::numeric_limits<uint64_t>::max()},
       base + D + "5124095576030431 h left"},
  };
  for (const auto& [eta, text] : cases) EXPECT_EQ(with(eta), text);
}

// With no paired device there is no device section at all, and the tooltip is the bare app name
// without a joiner.
TEST(TrayMenu, NoDevices) {
  TrayState s;
  auto m = build_menu(s, 0);
  EXPECT_EQ(render(m), join({{"T No devices yet", "-"}, app_entries()}));
  EXPECT_EQ(m.tooltip, "KorVane");
  EXPECT_FALSE(m.offer_pending);
}

TEST(TrayMenu, OneDeviceUnderEveryReach) {
  const std::string send = "A Send a file" + E;
  // Builds a disabled entry as render() prints it: label, joiner, reason, then the " [off]" mark.
  auto off = [&](std::string label, std::string why) { return "A " + label + D + why + " [off]"; };
  // In menu order, which the comparison checks too.
  const std::vector<std::string> live = {"A Show phone screen", "A Webcam", "A Microphone", "A Play sound"};
  auto all_off = [&](const std::string& why) {
    Lines out;
    for (std::string l : {"Show phone screen", "Webcam", "Microphone", "Play sound"}) out.push_back(off(l, why));
    return out;
  };
  struct Case {
    // Empty means that the state holds no reach for the device, which reads as "Checking" and
    // leaves the entries enabled.
    std::optional<PeerReach> reach;
    std::string reach_text;
    Lines device_entries;
  };
  const std::string not_connected = "not connected";
  // Reach decides the title and, separately, which entries are off. A relayed device keeps file
  // sending and Get internet but loses the four live sessions. While connecting, everything is off
  // with that reason. The away states differ in their title only; their entries share the reason
  // "not connected".
  const Case cases[] = {
      {std::nullopt, "Checking" + E, join({{send}, live, {"A Get internet"}})},
      {PeerReach::LocalNetwork, "Connected on this network", join({{send}, live, {"A Get internet"}})},
      {PeerReach::Tailnet, "Connected over the internet", join({{send}, live, {"A Get internet"}})},
      {PeerReach::Direct, "Connected over the internet", join({{send}, live, {"A Get internet"}})},
      {PeerReach::Relayed, "Connected through KorVane",
       join({{send}, all_off("needs the same Wi-Fi"), {"A Get internet"}})},
      {PeerReach::Connecting, "Connecting" + E,
       join({{off("Send a file" + E, "connecting" + E)}, all_off("connecting" + E),
             {off("Get internet", "connecting" + E)}})},
      {PeerReach::LocalOnly, "Away" + D + "connects on the same network",
       join({{off("Send a file" + E, not_connected)}, all_off(not_connected), {off("Get internet", not_connected)}})},
      {PeerReach::NoTailnetHere, "Away" + D + "turn on Tailscale here to reach it",
       join({{off("Send a file" + E, not_connected)}, all_off(not_connected), {off("Get internet", not_connected)}})},
      {PeerReach::NoNetworkHere, "Away" + D + "sign in to the KorVane network here to reach it",
       join({{off("Send a file" + E, not_connected)}, all_off(not_connected), {off("Get internet", not_connected)}})},
      {PeerReach::Unreachable, "Not connected",
       join({{off("Send a file" + E, not_connected)}, all_off(not_connected), {off("Get internet", not_connected)}})},
  };
  for (const auto& c : cases) {
    TrayState s;
    // The label has plain blanks in front and an ideographic space (U+3000) behind. Both must be
    // trimmed, so trimming ASCII blanks alone would fail the title and the tooltip.
    s.devices = {device(1, "  Ada\u3000", 1, kAll)};
    s.hotspot = idle_link(device_id(1));
    // Stored only when given, so that the first case tests a missing map entry.
    if (c.reach) s.reach[device_id(1)] = *c.reach;
    auto m = build_menu(s, 0);
    EXPECT_EQ(render(m), join({{"T Ada" + D + c.reach_text, "-"}, c.device_entries, {"-"}, app_entries()}))
        << c.reach_text;
    EXPECT_EQ(m.tooltip, "KorVane" + D + "Ada" + D + c.reach_text);
  }
}

// Labels alone don't show what an entry does, so this compares the text of the action behind each
// one. With kAll, which includes remote_control, the screen entry carries ShowScreen with control
// true rather than Start(Mirror).
TEST(TrayMenu, EntriesCarryTheirActions) {
  TrayState s;
  s.devices = {device(1, "Ada", 1, kAll)};
  s.hotspot = idle_link(device_id(1));
  auto m = build_menu(s, 0);
  std::vector<std::string> texts;
  // Visits top-level items only and skips texts and separators, so the list follows the menu's
  // order; this state has no submenus.
  for (const auto& i : m.items)
    if (auto* a = std::get_if<item::Action>(&i.value)) texts.push_back(action_text(a->action));
  std::string d = "DeviceId(\"" + device_text(device_id(1)) + "\")";
  EXPECT_EQ(texts, (std::vector<std::string>{"SendFile(" + d + ")", "ShowScreen { peer: " + d + ", control: true }",
                                             "Start(Webcam, " + d + ")", "Start(Microphone, " + d + ")",
                                             "Start(Speaker, " + d + ")", "GetInternet(" + d + ")", "Open(Home)",
                                             "Open(Settings)", "Hide"}));
}

TEST(TrayMenu, TwoDevicesGiveAChoiceAndTheChosenOneIsCurrent) {
  TrayState s;
  // Pairing times are 1, 5 and 3, yet the expected order is Near, Old, unnamed. Reach therefore
  // comes before pairing time: connected, then still checking, then unreachable; by time alone the
  // unnamed device would precede Old. The blank label on a Linux device gives "Unnamed device".
  s.devices = {device(1, "Old", 1), device(2, "Near", 5), device(3, "   ", 3, {}, protocol::DevicePlatform::Linux)};
  s.reach = {{device_id(2), PeerReach::LocalNetwork}, {device_id(3), PeerReach::Unreachable}};
  const std::string near = "Near" + D + "Connected on this network";
  const std::string old = "Old" + D + "Checking" + E;
  const std::string unnamed = "Unnamed device" + D + "Not connected";
  struct Case {
    std::optional<DeviceId> chosen;
    Lines head;
    std::string tooltip;
  };
  // The choice changes the current device, its mark and the tooltip, but not the order of the
  // list. Id 9 belongs to no paired device, so the menu falls back to the first one, just as with
  // no choice.
  const Case cases[] = {
      {std::nullopt, {"S " + near, "  C " + near + " (*)", "  C " + old, "  C " + unnamed}, "KorVane" + D + near},
      {device_id(1), {"S " + old, "  C " + near, "  C " + old + " (*)", "  C " + unnamed}, "KorVane" + D + old},
      {device_id(9), {"S " + near, "  C " + near + " (*)", "  C " + old, "  C " + unnamed}, "KorVane" + D + near},
  };
  for (const auto& c : cases) {
    s.chosen_device = c.chosen;
    auto m = build_menu(s, 0);
    auto lines = render(m);
    // Keeps the submenu's own line and its three choices; the rest of the menu is not of interest
    // here.
    lines.resize(4);
    EXPECT_EQ(lines, c.head);
    EXPECT_EQ(m.tooltip, c.tooltip);
  }
  // A blank label of an Android device reads "Your phone".
  EXPECT_EQ(device_name(device(4, " \t\n", 0)), "Your phone");
}

// Time is passed in as the second argument of build_menu, so expiry is tested by moving that
// number and not by waiting.
TEST(TrayMenu, OffersShowThreeLatestAndCountTheRest) {
  TrayState s;
  s.devices = {device(1, "Ada", 1)};
  // Offer i expires at 1000 + i, and offer 2 comes from device 9, which isn't paired. The extra
  // offer below expires at 1000, the very time the menu is built for, so it must neither show nor
  // be counted.
  for (uint8_t i = 1; i <= 5; ++i)
    s.offers[transfer_id(i)] = OfferEntry{"f" + std::to_string(i) + ".txt", 1500, 1000u + i, device_id(i == 2 ? 9 : 1)};
  s.offers[transfer_id(6)] = OfferEntry{"expired.txt", 1, 1000, device_id(1)};
  auto m = build_menu(s, 1000);
  EXPECT_TRUE(m.offer_pending);
  auto sub = [&](int n, std::string who) {
    return Lines{"S Accept f" + std::to_string(n) + ".txt from " + who + D + "1.5 kB", "  A Save to Downloads",
                 "  A Open in KorVane"};
  };
  // Five offers are open at 1000. The three with the latest expiry, f5, f4 and f3, get a submenu,
  // and f2 and f1 become "2 more".
  EXPECT_EQ(render(m), join({{"T Ada" + D + "Checking" + E, "-", "T Needs you"}, sub(5, "Ada"), sub(4, "Ada"),
                             sub(3, "Ada"), {"A 2 more in KorVane", "-", "A Send a file" + E, "-"}, app_entries()}));
  // Index 3 is the first offer, after the title, the separator and the "Needs you" heading; the
  // three offers take 3 to 5, which puts the "2 more" entry at 6.
  auto* first = std::get_if<item::Submenu>(&m.items[3].value);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(action_text(std::get<item::Action>(first->items[0].value).action),
            action_text(act::SaveOffer{transfer_id(5)}));
  EXPECT_EQ(action_text(std::get<item::Action>(m.items[6].value).action), "Open(Files)");

  // The offer from an unknown device names "a device"; an offer expiring now is gone.
  s.offers.erase(transfer_id(5));
  s.offers.erase(transfer_id(4));
  s.offers.erase(transfer_id(3));
  // At 1001 offer 1 expires too, which leaves offer 2 as the only one and moves it to index 3.
  auto two = render(build_menu(s, 1001));
  EXPECT_EQ(two[3], "S Accept f2.txt from a device" + D + "1.5 kB");
  // At 1002 the last offer is gone: nothing is pending, and the whole section disappears with its
  // heading, so the file entry moves up to index 2.
  EXPECT_FALSE(build_menu(s, 1002).offer_pending);
  EXPECT_EQ(render(build_menu(s, 1002))[2], "A Send a file" + E);
}

// The device has every capability and is on the local network, so a start entry missing from the
// expected menu can only be missing because its session is running.
TEST(TrayMenu, LiveSessionsReplaceTheirStartEntries) {
  TrayState s;
  s.devices = {device(1, "Ada", 1, kAll)};
  s.reach[device_id(1)] = PeerReach::LocalNetwork;
  core::WebcamView cam;
  cam.state.phase = core::WebcamPhase::live;
  cam.peer_device_id = device_id(1);
  s.webcam = cam;
  core::SpeakerView sound;
  sound.state.phase = core::SpeakerPhase::playing;
  sound.role = core::SpeakerRole::source;
  sound.peer_device_id = device_id(1);
  s.speaker = sound;
  core::MicrophoneView mic;
  mic.state.phase = core::MicrophonePhase::paused;
  // Device 8 isn't paired, so the line says "a device". The session still takes away the
  // microphone entry of Ada, the current device: what counts is that it runs, not with whom.
  mic.peer_device_id = device_id(8);
  s.microphone = mic;
  core::MirrorView screen;
  screen.state.phase = core::MirrorPhase::awaiting_projection;
  screen.peer_device_id = device_id(1);
  s.mirror = screen;
  // Three links give two lines. The lender copy adds none, and the asking link names an unpaired
  // device and shows no byte count, although it was copied with one.
  core::HotspotView h;
  core::HotspotLinkView online;
  online.peer_device_id = device_id(1);
  online.state.kind = core::HotspotState::Kind::online;
  online.bytes = 2500000;
  core::HotspotLinkView lender = online;
  lender.role = core::HotspotRole::lender;
  core::HotspotLinkView asking = online;
  asking.peer_device_id = device_id(5);
  asking.state.kind = core::HotspotState::Kind::asking;
  h.links = {online, lender, asking};
  s.hotspot = h;
  // Without a name the entry reads "a file", and without an estimate the line ends after the byte
  // counts. Receiving offers "Cancel", while sending offers "Stop sending".
  s.receiving[transfer_id(1)] = TransferEntry{std::nullopt, std::nullopt, 1000, 2000};
  s.sending[transfer_id(2)] = TransferEntry{core::TransferEta{core::TransferEta::Kind::remaining_seconds, 45}, "b.pdf",
                                            0, 10};
  auto lines = render(build_menu(s, 0));
  // Fixes the order of the live section: sound, webcam, microphone, screen, hotspot, then received
  // and sent transfers. Of the device's own entries only the file entry is left.
  EXPECT_EQ(lines, join({{"T Ada" + D + "Connected on this network", "-", "T Live now",
                          "A Stop sound" + D + "playing on Ada", "A Stop webcam" + D + "from Ada",
                          "A Stop microphone" + D + "paused on a device",
                          "A Stop screen" + D + "waiting for Ada to allow it",
                          "T Online through Ada's hotspot" + D + "2.5 MB so far", "T Getting internet from a device" + E,
                          "S Receiving a file" + D + "1.0 kB of 2.0 kB", "  A Cancel",
                          "S Sending b.pdf" + D + "0 B of 10 B" + D + "45s left", "  A Stop sending", "-",
                          "A Send a file" + E},
                         {"-"},
                         app_entries()}))
      << "no start entry for a running session, no Get internet while online";

  // The speaker's role decides between "from" and "playing on"; a mirror on screen reads "'s screen".
  sound.role = core::SpeakerRole::speaker;
  // The state holds copies of the views, so a changed local has to be assigned again before the
  // menu is rebuilt.
  s.speaker = sound;
  screen.state.phase = core::MirrorPhase::needs_viewer;
  s.mirror = screen;
  lines = render(build_menu(s, 0));
  EXPECT_EQ(lines[3], "A Stop sound" + D + "from Ada");
  EXPECT_EQ(lines[6], "A Stop screen" + D + "Ada's screen");
}

// Each case starts from one device of unknown reach and changes a single part of the state; the
// rest of the menu must stay the same.
TEST(TrayMenu, SinksViewerAndIdleSessionsDecideTheStartEntries) {
  struct Case {
    std::string what;
    std::function<void(TrayState&)> set;
    Lines entries;
  };
  // The full set, expected whenever nothing stands in the way; the cases below drop the one entry
  // that their change affects.
  const Lines all = {"A Show phone screen", "A Webcam", "A Microphone", "A Play sound"};
  // A busy sink keeps its entry, while one that is not installed or unavailable removes it, as a
  // missing viewer does for the screen. Sessions that are present but stopped count as not
  // running, and so does a default MirrorView.
  const Case cases[] = {
      {"nothing heard", [](TrayState&) {}, all},
      {"busy sink", [](TrayState& s) { s.webcam_sink = core::SinkStatus::busy; }, all},
      {"no webcam sink",
       [](TrayState& s) { s.webcam_sink = core::SinkStatus::not_installed; },
       {"A Show phone screen", "A Microphone", "A Play sound"}},
      {"microphone sink unavailable",
       [](TrayState& s) { s.microphone_sink = core::SinkStatus::unavailable; },
       {"A Show phone screen", "A Webcam", "A Play sound"}},
      {"no viewer",
       [](TrayState& s) { s.mirror_viewer = core::MirrorViewerStatus::no_viewer; },
       {"A Webcam", "A Microphone", "A Play sound"}},
      {"stopped sessions",
       [](TrayState& s) {
         s.webcam = core::WebcamView{};
         s.webcam->state.phase = core::WebcamPhase::stopped;
         s.mirror = core::MirrorView{};
         s.speaker = core::SpeakerView{};
         s.speaker->state.phase = core::SpeakerPhase::stopped;
       },
       all},
      {"a webcam request without a peer",
       [](TrayState& s) {
         s.webcam = core::WebcamView{};
         // A request under way already blocks a second start. With no peer to name it gets no
         // line, so the expected menu has no "Live now" section.
         s.webcam->state.phase = core::WebcamPhase::requesting;
       },
       {"A Show phone screen", "A Microphone", "A Play sound"}},
  };
  for (const auto& c : cases) {
    TrayState s;
    // Neither hotspot nor remote_control is included, so Get internet stays out of the expected
    // lines.
    s.devices = {device(1, "Ada", 1, {Capability::screen_share, Capability::camera, Capability::microphone,
                                      Capability::audio_output})};
    c.set(s);
    auto lines = render(build_menu(s, 0));
    Lines expected = join({{"T Ada" + D + "Checking" + E, "-", "A Send a file" + E}, c.entries, {"-"}, app_entries()});
    EXPECT_EQ(lines, expected) << c.what;
  }
  // Without capabilities only "Send a file…" is left; a non-Android device shows "Show screen".
  TrayState s;
  s.devices = {device(1, "Box", 1, {Capability::screen_share}, protocol::DevicePlatform::Linux)};
  // Index 3 follows the title, the separator and the file entry. The label lacks the word "phone"
  // because the platform is Linux.
  EXPECT_EQ(render(build_menu(s, 0))[3], "A Show screen");
}

TEST(TrayMenu, GetInternetNeedsAnAskableBorrowerLinkAndNoFullConnectivity) {
  struct Case {
    std::string what;
    std::function<void(core::HotspotView&)> set;
    bool shown;
  };
  // Each case changes one thing in a state that would show the entry. Idle, silenced and failed
  // links can be asked again, but a joining one can't. The link must belong to the current device
  // and have the borrower role, and only full connectivity hides the entry, not limited.
  const Case cases[] = {
      {"idle link", [](core::HotspotView&) {}, true},
      {"silenced link", [](core::HotspotView& h) { h.links[0].state.kind = core::HotspotState::Kind::silenced; }, true},
      {"failed link", [](core::HotspotView& h) { h.links[0].state.kind = core::HotspotState::Kind::failed; }, true},
      {"joining link", [](core::HotspotView& h) { h.links[0].state.kind = core::HotspotState::Kind::joining; }, false},
      {"lender link", [](core::HotspotView& h) { h.links[0].role = core::HotspotRole::lender; }, false},
      {"other device's link", [](core::HotspotView& h) { h.links[0].peer_device_id = device_id(2); }, false},
      {"full connectivity", [](core::HotspotView& h) { h.connectivity = core::HotspotConnectivity::full; }, false},
      {"limited connectivity", [](core::HotspotView& h) { h.connectivity = core::HotspotConnectivity::limited; }, true},
  };
  for (const auto& c : cases) {
    TrayState s;
    s.devices = {device(1, "Ada", 1, {Capability::hotspot})};
    s.hotspot = idle_link(device_id(1));
    // The view was stored just above, so the optional is set when the case changes it in place.
    c.set(*s.hotspot);
    auto lines = render(build_menu(s, 0));
    // Matches the whole line, so a disabled entry, which would carry a reason and " [off]",
    // doesn't count as shown, and a duplicate fails as well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "A Get internet"), c.shown ? 1 : 0) << c.what;
  }
}

}  // namespace
