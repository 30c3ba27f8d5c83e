// The notification texts: names, the three per-event notifications and the hotspot transitions.
#include <korvane/daemon/notify.hpp>

#include <gtest/gtest.h>

using namespace korvane;
namespace notify = korvane::daemon::notify;
using Kind = core::HotspotState::Kind;
using Reason = core::HotspotFailureReason;

namespace {

// Fills the whole id with one byte, so a small number stands for a device throughout these tests:
// device(1) equals every other device(1) and differs from device(2).
notify::DeviceId device(uint8_t b) {
  notify::DeviceId d{};
  d.fill(b);
  return d;
}

// The event carries the complete list of known devices, not an addition to it: a device left out
// of a later call loses its name in the state. An empty label stays in the list as an entry
// without a name.
core::CoreEvent names(std::vector<std::pair<uint8_t, std::string>> labels) {
  core::events::TrustedDevicesSnapshot snap;
  for (auto& [b, label] : labels) {
    shared::RawSummary s;
    s.device_id = device(b);
    s.device_label = label;
    snap.devices.push_back(s);
  }
  return snap;
}

// The reason is filled in for every kind, though the tests vary it only for failed links. It comes
// before the role, so a lender case has to spell out a reason to reach the last argument.
core::HotspotLinkView link(uint8_t peer, Kind kind, Reason reason = Reason::not_found,
                           core::HotspotRole role = core::HotspotRole::borrower) {
  core::HotspotLinkView l;
  l.peer_device_id = device(peer);
  l.role = role;
  l.state.kind = kind;
  l.state.reason = reason;
  return l;
}

// The order of the links is kept, because the notifications of one event are expected in that
// order.
core::CoreEvent hotspot(std::vector<core::HotspotLinkView> links) {
  core::events::HotspotChanged e;
  e.view.links = std::move(links);
  return e;
}

// Joins both texts into one string, so a single comparison covers number, order and wording. The
// kind and the action are not in it and need checks of their own.
std::vector<std::string> summaries(const std::vector<notify::DesktopNotification>& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) out.push_back(n.summary + " | " + n.body);
  return out;
}

}  // namespace

TEST(NotifyTexts, FillNameInsertsVerbatimOnce) {
  EXPECT_EQ(notify::fill_name("{name} and {name}", "A<b>"), "A<b> and A<b>");
  // The inserted name is not searched again, so a device whose label is itself the placeholder
  // cannot cause another replacement.
  EXPECT_EQ(notify::fill_name("x {name} y", "{name}"), "x {name} y");
  // A placeholder without its closing brace is ordinary text and passes through unchanged.
  EXPECT_EQ(notify::fill_name("{nam", "A"), "{nam");
  EXPECT_EQ(notify::fill_name("", "A"), "");
}

TEST(NotifyTexts, PerEventNotificationsTakeTheLastSnapshotsNames) {
  // One state runs through the whole test, so the order of the calls matters: each snapshot
  // decides the names for the events after it.
  notify::NotifyState st;
  core::CoreEvent lock = core::events::LockedByPeer{device(1)};
  auto before = notify::notify_event(st, lock);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].summary, "Locked from Your phone");
  EXPECT_EQ(before[0].kind, "lock");

  // A snapshot shows nothing by itself. Device 2 is listed with an empty label here for the
  // speaker check further down.
  EXPECT_TRUE(notify::notify_event(st, names({{1, "Ann's phone"}, {2, ""}})).empty());
  auto named = notify::notify_event(st, lock);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], (notify::DesktopNotification{"Locked from Ann's phone",
                                                   "Ann's phone locked this laptop through KorVane.", std::nullopt,
                                                   "lock"}));
  // Every arrival yields its notification again.
  EXPECT_EQ(notify::notify_event(st, lock).size(), 1u);

  auto coding = notify::notify_event(st, core::events::CodingControlTaken{device(1), "s"});
  ASSERT_EQ(coding.size(), 1u);
  EXPECT_EQ(coding[0].summary, "Ann's phone is typing in a coding session");
  EXPECT_EQ(coding[0].action, std::optional<std::string>("Open session"));
  EXPECT_EQ(coding[0].kind, "coding");

  auto speaker = notify::notify_event(st, core::events::SpeakerOutputSilent{device(2)});
  ASSERT_EQ(speaker.size(), 1u);  // a device without a label keeps the default name
  EXPECT_EQ(speaker[0].summary, "This laptop's sound is off");
  EXPECT_EQ(speaker[0].body,
            "Your phone is playing here, but the sound is muted or turned all the way down. Turn it up to hear it.");

  // A device that left the list falls back to the default name.
  notify::notify_event(st, names({{3, "Other"}}));
  EXPECT_EQ(notify::notify_event(st, lock)[0].summary, "Locked from Your phone");
  // An event with nothing to tell the user gives an empty list.
  EXPECT_TRUE(notify::notify_event(st, core::events::Ready{}).empty());
}

TEST(NotifyTexts, HotspotTransitions) {
  // Two successive states of the hotspot links and the texts the step between them must give, each
  // as "summary | body"; an empty list means silence.
  struct Case {
    const char* what;
    core::HotspotLinkView before;
    core::HotspotLinkView after;
    std::vector<std::string> expected;
  };
  const std::string joined = "Joined P's hotspot | This laptop is online through P.";
  // A notification depends on both states, not just the new one: online to idle says the hotspot
  // was left, while joining to idle is silent. Failed to failed speaks only if the reason changed,
  // as from not_found to declined. The earlier state counts only for the same peer in the same
  // role, so the last two cases reach online without a word, although joining to online as
  // borrower announces it.
  const Case cases[] = {
      {"left", link(1, Kind::online), link(1, Kind::idle),
       {"Left P's hotspot | This laptop is no longer using it."}},
      {"joining to idle", link(1, Kind::joining), link(1, Kind::idle), {}},
      {"asking", link(1, Kind::idle), link(1, Kind::asking),
       {"Asking P for its hotspot | This laptop has no internet. P will ask you to turn its hotspot on."}},
      {"joined", link(1, Kind::joining), link(1, Kind::online), {joined}},
      {"failed", link(1, Kind::joining), link(1, Kind::failed, Reason::unreachable),
       {"Couldn't get P's hotspot | Couldn't reach P."}},
      {"new reason", link(1, Kind::failed, Reason::not_found), link(1, Kind::failed, Reason::declined),
       {"Couldn't get P's hotspot | P isn't lending its hotspot right now."}},
      {"same reason", link(1, Kind::failed, Reason::declined), link(1, Kind::failed, Reason::declined), {}},
      {"unchanged", link(1, Kind::online), link(1, Kind::online), {}},
      {"to requested", link(1, Kind::asking), link(1, Kind::requested), {}},
      {"to silenced", link(1, Kind::asking), link(1, Kind::silenced), {}},
      {"to joining", link(1, Kind::asking), link(1, Kind::joining), {}},
      {"lender", link(1, Kind::joining, Reason::not_found, core::HotspotRole::lender),
       link(1, Kind::online, Reason::not_found, core::HotspotRole::lender), {}},
      {"lender then borrower", link(1, Kind::joining, Reason::not_found, core::HotspotRole::lender),
       link(1, Kind::online), {}},
      {"other peer", link(2, Kind::joining), link(1, Kind::online), {}},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, or the link left by the case before would serve as the earlier
    // state and the first event could already notify.
    notify::NotifyState st;
    // The name has to be known before the links change; without it the texts would fall back to
    // the default name instead of P.
    notify::notify_event(st, names({{1, "P"}}));
    EXPECT_TRUE(notify::notify_event(st, hotspot({c.before})).empty()) << c.what;  // the first only records
    auto got = notify::notify_event(st, hotspot({c.after}));
    EXPECT_EQ(summaries(got), c.expected) << c.what;
    for (const auto& n : got) {
      EXPECT_EQ(n.kind, "hotspot");
      EXPECT_FALSE(n.action);
    }
  }
}

TEST(NotifyTexts, HotspotFailureBodiesAndSeveralLinks) {
  const std::pair<Reason, std::string> bodies[] = {
      {Reason::not_found, "P's hotspot didn't turn up in time."},
      {Reason::join_failed, "Joining it failed. Choose its Wi-Fi again in KorVane."},
      {Reason::forgotten, "Joining it failed. Choose its Wi-Fi again in KorVane."},
      {Reason::declined, "P isn't lending its hotspot right now."},
      {Reason::unreachable, "Couldn't reach P."},
      {Reason::unavailable, "This laptop can't join Wi-Fi by itself."},
  };
  // Each reason is reached from joining, since a failed link in the very first event would only be
  // recorded and give no body to compare.
  for (const auto& [reason, body] : bodies) {
    notify::NotifyState st;
    notify::notify_event(st, names({{1, "P"}}));
    notify::notify_event(st, hotspot({link(1, Kind::joining)}));
    auto got = notify::notify_event(st, hotspot({link(1, Kind::failed, reason)}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
  }

  // Two links changing at once notify in link order; a peer missing from an event is forgotten.
  notify::NotifyState st;
  notify::notify_event(st, names({{1, "A"}, {2, "B"}}));
  notify::notify_event(st, hotspot({link(1, Kind::joining), link(2, Kind::joining)}));
  // The new event lists link 2 first, the reverse of the one before, so B's notification must
  // precede A's: the newest event sets the order.
  auto two = notify::notify_event(st, hotspot({link(2, Kind::online), link(1, Kind::asking)}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].summary, "Joined B's hotspot");
  EXPECT_EQ(two[1].summary, "Asking A for its hotspot");
  // Link 1 is absent here, which drops its asking state. When it returns as online it counts as
  // seen for the first time and is only recorded, while link 2 stays online and has nothing to
  // report.
  notify::notify_event(st, hotspot({link(2, Kind::online)}));
  EXPECT_TRUE(notify::notify_event(st, hotspot({link(1, Kind::online), link(2, Kind::online)})).empty());
}
