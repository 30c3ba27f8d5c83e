// The status notifier item and the menu object served on a private session bus, read the way a
// panel reads them: lib/dbus calls, gdbus, dbus-send, libdbusmenu's dumper and python3-dbus
// clients (a stand-in watcher and a no-reply caller).
#include <korvane/session_agent/tray/dbusmenu.hpp>
#include <korvane/session_agent/tray/item.hpp>
#include <korvane/protocol/device_id.hpp>

#include "bus_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace korvane::session_agent::tray;
using namespace std::chrono_literals;
namespace model = korvane::tray;
namespace item = korvane::tray::item;
using dbus::Value;
using dbus::Values;

using tray_bus_test::run;
using tray_bus_test::script;

// Both objects served on one connection, a second connection as the client, the io context on a
// thread of its own, and the receiving end of the action channel.
struct Served : tray_bus_test::BusThread {
  std::shared_ptr<dbus::Connection> server, client;
  std::shared_ptr<SharedMenuState> menu = std::make_shared<SharedMenuState>();
  std::shared_ptr<ItemState> item_state = std::make_shared<ItemState>();
  std::optional<async::mpsc::Receiver<TrayAction>> actions;

  // The sender is local to the constructor, so afterwards the two served objects hold the sending
  // side and the fixture the receiving one. Each serve is waited for, so a test can call both
  // objects at once.
  explicit Served(std::string icon_path = "/run/icons") {
    auto [tx, rx] = async::mpsc::unbounded_channel<TrayAction>();
    actions.emplace(std::move(rx));
    server = open();
    client = open();
    EXPECT_TRUE(wait(server->serve(kMenuPath, menu_object(server, menu, tx))));
    EXPECT_TRUE(wait(server->serve(kItemPath, item_object(server, item_state, std::move(icon_path), tx))));
  }
  // Runs before the base destructor, so the fixture's references go while the io thread is still
  // running; the base then pauses briefly and stops it.
  ~Served() {
    server.reset();
    client.reset();
  }
  dbus::Result<Values> call(const char* path, const char* interface, std::string member, Values args = {}) {
    // Calls go to the server's unique name, so the fixture claims no well-known name. wait blocks
    // the test thread while the io thread carries both ends of the call.
    return wait(client->call(dbus::MethodCall{server->unique_name(), path, interface, std::move(member), std::move(args)}));
  }
  dbus::Result<Values> menu_call(std::string member, Values args = {}) {
    return call(kMenuPath, kMenuInterface, std::move(member), std::move(args));
  }
  void install(const std::vector<TrayMenuItem>& items) {
    // The served object reads this state on the io thread while the test thread writes it.
    std::lock_guard lock(menu->mu);
    install_layout(menu->state, items);
  }
  // The actions sent so far, as texts.
  std::vector<std::string> taken() {
    // Drains the channel, so each call returns just the actions sent since the previous one. A
    // second look at the same click finds nothing.
    std::vector<std::string> out;
    while (auto a = actions->try_recv()) out.push_back(model::action_text(a.value()));
    return out;
  }
  std::string service() const { return server->unique_name(); }
};

Value strings(std::vector<std::string> v) {
  Values out;
  for (auto& s : v) out.push_back(Value::string(std::move(s)));
  // The element type is named explicitly, so an empty list still goes out as "as" and matches the
  // method's signature.
  return Value::array("s", std::move(out));
}
Value int_array(std::vector<int32_t> v) {
  Values out;
  for (auto i : v) out.push_back(Value::i32(i));
  return Value::array("i", std::move(out));
}
// A depth of -1 asks for the whole subtree, and an empty list of names asks for all stored
// properties.
Values layout_args(int32_t parent, int32_t depth, std::vector<std::string> names = {}) {
  return dbus::values(Value::i32(parent), Value::i32(depth), strings(std::move(names)));
}
Value click(int32_t id, std::string event = "clicked") {
  // One entry of EventGroup, of type (isvu): item id, event name, a variant of event data and a
  // timestamp.
  return Value::structure(dbus::values(Value::i32(id), Value::string(std::move(event)), Value::variant(Value::i32(0)),
                                       Value::u32(0)));
}

TrayMenuItem text(std::string t) { return {item::Text{std::move(t)}}; }
TrayMenuItem action(std::string l, TrayAction a, bool enabled = true) { return {item::Action{std::move(l), a, enabled}}; }

// ids: 1 text, 2 submenu, 3 choice, 4 choice, 5 "Stop screen" (disabled), 6 separator, 7 hide.
std::vector<TrayMenuItem> sample_menu() {
  // The two choices carry different devices, so a test can tell which was clicked. "Bob_2" has an
  // underscore to show how labels are escaped. Ids run depth first, which puts the submenu's
  // choices, 3 and 4, before "Stop screen".
  return {text("Ada · Connected"),
          {item::Submenu{"Phones",
                         {{item::Choice{"Ada", model::act::Focus{}, true}},
                          {item::Choice{"Bob_2", model::act::Focus{{1}}, false}}}}},
          action("Stop screen", model::act::Stop{model::TrayTarget::mirror}, false),
          {item::Separator{}},
          action("Hide this icon", model::act::Hide{})};
}

// A layout node is (id, properties, children) with each child wrapped in a variant, hence index 2
// and as_variant. The node itself counts, so the sample menu gives 1 root + 5 top items + 2
// choices = 8.
int count_nodes(const Value& node) {
  int n = 1;
  for (const auto& c : *(*node.elements())[2].elements()) n += count_nodes(*c.as_variant());
  return n;
}

TEST(TrayMenuObject, QueriesBeforeAndAfterTheFirstLayout) {
  Served s;
  // Before a layout is installed even the root, id 0, does not exist, so asking for it is an
  // error.
  auto layout = s.menu_call("GetLayout", layout_args(0, -1));
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().name, dbus::kErrorInvalidArgs);
  EXPECT_EQ(layout.error().message, "no such item");
  auto prop = s.menu_call("GetProperty", dbus::values(Value::i32(0), Value::string("children-display")));
  ASSERT_FALSE(prop);
  EXPECT_EQ(prop.error().message, "no such property");
  // The group query skips ids it does not know, so it succeeds with an empty list where
  // GetProperty fails.
  auto group = s.menu_call("GetGroupProperties", dbus::values(int_array({0}), strings({})));
  ASSERT_TRUE(group);
  EXPECT_TRUE(group.value()[0].elements()->empty());
  auto shown = s.menu_call("AboutToShowGroup", dbus::values(int_array({0, 3})));
  ASSERT_TRUE(shown);
  // The first array lists items that need an update, the second the unknown ids. Both 0 and 3 are
  // unknown until a layout is installed.
  EXPECT_EQ(shown.value(), dbus::values(int_array({}), int_array({0, 3})));

  s.install(sample_menu());
  layout = s.menu_call("GetLayout", layout_args(0, -1));
  ASSERT_TRUE(layout);
  // The first installed layout has revision 1.
  EXPECT_EQ(layout.value()[0], Value::u32(1));
  EXPECT_EQ(count_nodes(layout.value()[1]), 8);
  prop = s.menu_call("GetProperty", dbus::values(Value::i32(0), Value::string("children-display")));
  ASSERT_TRUE(prop);
  EXPECT_EQ(prop.value()[0], Value::variant(Value::string("submenu")));
  group = s.menu_call("GetGroupProperties", dbus::values(int_array({0}), strings({})));
  ASSERT_TRUE(group);
  EXPECT_EQ(group.value()[0].elements()->size(), 1u);
  shown = s.menu_call("AboutToShowGroup", dbus::values(int_array({0})));
  EXPECT_EQ(shown.value(), dbus::values(int_array({}), int_array({})));
}

TEST(TrayMenuObject, LayoutToEveryDepthAndPropertyQueries) {
  Served s;
  s.install(sample_menu());
  struct Case {
    int32_t parent, depth;
    int nodes;
  };
  // Depth 0 gives the node alone, and depth 1 the root with its five direct items, 6 in all. Any
  // negative depth means no limit, down to INT32_MIN. Under item 2 the full depth is the submenu
  // and its two choices, 3 nodes.
  for (const Case c : {Case{0, 0, 1}, Case{0, 1, 6}, Case{0, -1, 8}, Case{0, INT32_MIN, 8}, Case{0, -5, 8},
                       Case{2, 0, 1}, Case{2, -1, 3}}) {
    auto r = s.menu_call("GetLayout", layout_args(c.parent, c.depth));
    ASSERT_TRUE(r) << c.parent << " " << c.depth;
    EXPECT_EQ(count_nodes(r.value()[1]), c.nodes) << c.parent << " " << c.depth;
    EXPECT_EQ((*r.value()[1].elements())[0], Value::i32(c.parent));
  }
  // Only the named property, at every level; the root stores no label.
  auto labels = s.menu_call("GetLayout", layout_args(2, 1, {"label"}));
  ASSERT_TRUE(labels);
  const auto& node = *labels.value()[1].elements();
  EXPECT_EQ(node[1], Value::dict("s", "v", {{Value::string("label"), Value::variant(Value::string("Phones"))}}));
  // The second child of "Phones", unwrapped from its variant; its element 1 is the property
  // dictionary.
  const auto& bob = *(*node[2].elements())[1].as_variant()->elements();
  // In a dbusmenu label a single underscore marks the access key, so a literal one is doubled:
  // "Bob_2" is served as "Bob__2".
  EXPECT_EQ(bob[1], Value::dict("s", "v", {{Value::string("label"), Value::variant(Value::string("Bob__2"))}}));
  auto root_only = s.menu_call("GetLayout", layout_args(0, 0, {"label"}));
  EXPECT_EQ((*root_only.value()[1].elements())[1], Value::dict("s", "v", {}));

  auto unknown = s.menu_call("GetLayout", layout_args(999, -1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no such item");
  // The depth is sent as a string, so the body does not match the expected signature and is
  // refused before any lookup.
  auto bad = s.menu_call("GetLayout", dbus::values(Value::i32(0), Value::string("-1"), strings({})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().name, dbus::kErrorInvalidArgs);

  // [a, 999999, a, b]: one entry for a and one for b in the order asked, nothing for the unknown id.
  auto group = s.menu_call("GetGroupProperties", dbus::values(int_array({5, 999999, 5, 7}), strings({"enabled"})));
  ASSERT_TRUE(group);
  auto enabled = [](int32_t id, bool on) {
    return Value::structure(
        dbus::values(Value::i32(id), Value::dict("s", "v", {{Value::string("enabled"), Value::variant(Value::boolean(on))}})));
  };
  EXPECT_EQ(*group.value()[0].elements(), dbus::values(enabled(5, false), enabled(7, true)));

  struct Prop {
    int32_t id;
    std::string name;
    std::optional<Value> value;
  };
  // An item that lacks the property (7 stores no "visible") and an id that does not exist (77) get
  // the same error. The toggle-state of 1 on item 3 is the selected choice.
  for (const auto& p : {Prop{3, "toggle-state", Value::i32(1)}, Prop{5, "enabled", Value::boolean(false)},
                        Prop{6, "type", Value::string("separator")}, Prop{7, "visible", std::nullopt},
                        Prop{77, "label", std::nullopt}}) {
    auto r = s.menu_call("GetProperty", dbus::values(Value::i32(p.id), Value::string(p.name)));
    if (p.value) {
      ASSERT_TRUE(r) << p.name;
      EXPECT_EQ(r.value()[0], Value::variant(*p.value)) << p.name;
    } else {
      ASSERT_FALSE(r) << p.name;
      EXPECT_EQ(r.error().message, "no such property");
    }
  }
}

TEST(TrayMenuObject, ClicksBecomeActionsAndUnknownIdsAreListed) {
  Served s;
  s.install(sample_menu());
  // 5 is a disabled action (a click still acts), 99 is unknown.
  auto r = s.menu_call("EventGroup", dbus::values(Value::array("(isvu)", dbus::values(click(5), click(99), click(99)))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), dbus::values(int_array({99, 99})));
  EXPECT_EQ(s.taken(), std::vector<std::string>{"Stop(Mirror)"});

  r = s.menu_call("EventGroup", dbus::values(Value::array("(isvu)", {})));
  EXPECT_EQ(r.value(), dbus::values(int_array({})));
  // Other events, a capitalised Clicked, and clicks on the root, a submenu, a text or a separator
  // send nothing and are not listed.
  r = s.menu_call("EventGroup",
                  dbus::values(Value::array("(isvu)", dbus::values(click(7, "opened"), click(7, "Clicked"),
                                                                   click(99, "hovered"), click(0), click(1), click(2),
                                                                   click(6)))));
  EXPECT_EQ(r.value(), dbus::values(int_array({})));
  EXPECT_TRUE(s.taken().empty());

  // The event data is a string here and an integer below: its type makes no difference. Two clicks
  // give two actions, since repeats are not merged.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(s.menu_call("Event", dbus::values(Value::i32(7), Value::string("clicked"), Value::variant(Value::string("")),
                                                 Value::u32(1))));
  // Item 4 carries the device whose first byte is 1, and the expected text shows that the click
  // delivers that item's own action.
  ASSERT_TRUE(s.menu_call("Event", dbus::values(Value::i32(4), Value::string("clicked"), Value::variant(Value::i32(0)),
                                               Value::u32(1))));
  EXPECT_EQ(s.taken(), (std::vector<std::string>{"Hide", "Hide", model::action_text(model::act::Focus{{1}})}));

  // A rebuild that renews an id: the old one is unknown, the new one acts.
  auto changed = sample_menu();
  // Index 4 is the last top-level entry, id 7. With its new label it counts as a new item and gets
  // the next unused number, 8, so a late click on 7 cannot trigger it.
  changed[4] = action("Hide the icon", model::act::Hide{});
  s.install(changed);
  r = s.menu_call("EventGroup", dbus::values(Value::array("(isvu)", dbus::values(click(7), click(8)))));
  EXPECT_EQ(r.value(), dbus::values(int_array({7})));
  EXPECT_EQ(s.taken(), std::vector<std::string>{"Hide"});

  // The single form answers false for known and unknown ids alike; only the group form below
  // reports the unknown ones.
  for (int32_t id : {0, -1, 12345})
    EXPECT_EQ(s.menu_call("AboutToShow", dbus::values(Value::i32(id))).value(), dbus::values(Value::boolean(false)));
  EXPECT_EQ(s.menu_call("AboutToShowGroup", dbus::values(int_array({0, 8, 99, 99}))).value(),
            dbus::values(int_array({}), int_array({99, 99})));

  // A body that does not decode is refused and handled not at all.
  auto bad = s.menu_call("Event", dbus::values(Value::i32(8), Value::string("clicked")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().name, dbus::kErrorInvalidArgs);
  EXPECT_TRUE(s.taken().empty());
}

TEST(TrayMenuObject, CallsMarkedNoReplyAreHandledButNotAnswered) {
  Served s;
  s.install(sample_menu());
  // run returns once the script has ended. Its output lists the replies it received, so the empty
  // list shows that none came.
  std::string out = run(script("no_reply.py") + " " + s.service());
  EXPECT_EQ(out, "{\"answered\": []}\n");
  EXPECT_EQ(s.taken(), std::vector<std::string>{model::action_text(model::act::Focus{})}) << "the click on 3 acts";

  // dbus-send without --print-reply marks its call so too.
  std::string send = "dbus-send --session --type=method_call --dest=" + s.service() +
                     " /MenuBar com.canonical.dbusmenu.Event int32:7 string:clicked variant:int32:0 uint32:0";
  ASSERT_EQ(std::system(send.c_str()), 0);
  std::vector<std::string> got;
  // dbus-send does not wait for the call to be handled, so the action may arrive after it exits.
  // The loop polls every 20 ms for up to 100 rounds, about two seconds.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    got = s.taken();
  }
  EXPECT_EQ(got, std::vector<std::string>{"Hide"});
}

TEST(TrayMenuObject, DumperSeesTheTreeOfAMenuBuiltFromState) {
  Served s;
  model::TrayState state;
  korvane::core::RawSummary ada;
  ada.device_id[0] = 0x12;
  ada.device_label = "Ada";
  ada.device_platform = 2;
  ada.inbound_capabilities = {korvane::protocol::Capability::camera};
  state.devices = {ada};
  // The relayed link is what turns the camera entry into the disabled "needs the same Wi-Fi" line
  // in the expected text.
  state.reach[ada.device_id] = korvane::shared::PeerReach::Relayed;
  // The name and size reappear in the expected label: the underscore doubled for the menu, and
  // 1500 bytes written as "1.5 kB".
  state.offers[{1}] = model::OfferEntry{"a_b.txt", 1500, 10, ada.device_id};
  s.install(model::build_menu(state, 0).items);
  // Error output is merged in, so a complaint from the dumper shows up in the comparison instead
  // of being lost.
  std::string out = run("LC_ALL=C.UTF-8 /usr/libexec/dbusmenu-dumper --dbus-name=" + s.service() + " --dbus-object=/MenuBar 2>&1");
  // The dumper prints in the C locale, so every non-ASCII character reads "?"; the client
  // library leaves out properties at their default ("enabled" true).
  const std::string expected = R"dump({
  "id": 0,
  "children-display": 'submenu',
  "submenu": [
      {
        "id": 1,
        "enabled": false,
        "label": 'Ada ? Connected through KorVane'
      },
      {
        "id": 2,
        "type": 'separator'
      },
      {
        "id": 3,
        "enabled": false,
        "label": 'Needs you'
      },
      {
        "id": 4,
        "children-display": 'submenu',
        "label": 'Accept a__b.txt from Ada ? 1.5 kB',
        "submenu": [
            {
              "id": 5,
              "label": 'Save to Downloads'
            },
            {
              "id": 6,
              "label": 'Open in KorVane'
            }
        ]
      },
      {
        "id": 7,
        "type": 'separator'
      },
      {
        "id": 8,
        "label": 'Send a file?'
      },
      {
        "id": 9,
        "enabled": false,
        "label": 'Webcam ? needs the same Wi-Fi'
      },
      {
        "id": 10,
        "type": 'separator'
      },
      {
        "id": 11,
        "label": 'Open KorVane'
      },
      {
        "id": 12,
        "label": 'Settings?'
      },
      {
        "id": 13,
        "label": 'Hide this icon'
      }
  ]
}
)dump";
  // Comparing the whole text also pins the order and the ids, which run depth first: the offer is
  // 4, its two entries 5 and 6, and the following separator 7.
  EXPECT_EQ(out, expected);
}

TEST(TrayObjects, PropertiesIntrospectionAndRefusals) {
  Served s;
  struct Get {
    const char* path;
    const char* interface;
    const char* name;
    std::optional<Value> value;
  };
  // An empty value means that the read must fail as an unknown property. "version" and "title"
  // differ from real properties only in case, showing that names are matched exactly.
  const Get gets[] = {
      {kMenuPath, kMenuInterface, "Version", Value::u32(3)},
      {kMenuPath, kMenuInterface, "TextDirection", Value::string("ltr")},
      {kMenuPath, kMenuInterface, "Status", Value::string("normal")},
      {kMenuPath, kMenuInterface, "IconThemePath", Value::array("s", {})},
      {kMenuPath, kMenuInterface, "version", std::nullopt},
      {kItemPath, kItemInterface, "Status", Value::string("Active")},
      {kItemPath, kItemInterface, "Menu", Value::object_path("/MenuBar")},
      {kItemPath, kItemInterface, "IconName", Value::string("korvane-tray-symbolic")},
      {kItemPath, kItemInterface, "IconThemePath", Value::string("/run/icons")},
      {kItemPath, kItemInterface, "ToolTip",
       Value::structure(dbus::values(Value::string(""), Value::array("(iiay)", {}), Value::string(""), Value::string("")))},
      {kItemPath, kItemInterface, "title", std::nullopt},
      {kItemPath, kItemInterface, "Visible", std::nullopt},
  };
  for (const auto& g : gets) {
    auto r = s.wait(s.client->get_property(s.service(), g.path, g.interface, g.name));
    if (g.value) {
      ASSERT_TRUE(r) << g.name << ": " << r.error().text();
      EXPECT_EQ(r.value(), *g.value) << g.name;
    } else {
      ASSERT_FALSE(r) << g.name;
      EXPECT_EQ(r.error().name, dbus::kErrorUnknownProperty) << g.name;
    }
  }
  // The number is the count of properties GetAll must return for that object, so adding or
  // removing a property needs a change here too.
  for (auto [path, iface, n] : {std::tuple{kMenuPath, kMenuInterface, 4u}, std::tuple{kItemPath, kItemInterface, 16u}}) {
    auto all = s.wait(s.client->get_all(s.service(), path, iface));
    ASSERT_TRUE(all);
    EXPECT_EQ(all.value().elements()->size(), n) << path;
    // "Version" is a real property of the menu and "Title" of the item, so the loop shows that
    // setting an existing property is refused with the same error as an unknown one.
    for (const char* name : {"Version", "Title"}) {
      auto set = s.wait(s.client->set_property(s.service(), path, iface, name, Value::string("x")));
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().name, dbus::kErrorUnknownProperty);
    }
  }
  EXPECT_EQ(s.wait(s.client->get_property(s.service(), kItemPath, kItemInterface, "Title")).value(),
            Value::string("KorVane"));

  // Members are matched exactly.
  auto wrong_case = s.menu_call("getLayout", layout_args(0, -1));
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().name, dbus::kErrorUnknownMethod);

  // The introspection texts are served byte for byte and parse with the members in order.
  for (auto [path, text] : {std::pair{kMenuPath, menu_introspection()}, std::pair{kItemPath, item_introspection()}}) {
    auto r = s.call(path, dbus::kIntrospectableInterface, "Introspect");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r.value()[0].as_string(), text);
  }
  std::string menu = run("gdbus introspect --session --dest " + s.service() + " --object-path /MenuBar");
  // The search starts at the menu's own interface, past the standard ones. Each find then
  // continues from the previous match, so the members must appear in the listed order and not
  // merely be present.
  size_t at = menu.find("interface com.canonical.dbusmenu");
  for (const char* m : {"GetLayout(", "GetGroupProperties(", "GetProperty(", "Event(", "EventGroup(", "AboutToShow(",
                        "AboutToShowGroup(", "LayoutUpdated(u revision", "readonly as IconThemePath = [];",
                        "readonly s Status = 'normal';", "readonly s TextDirection = 'ltr';", "readonly u Version = 3;"}) {
    at = menu.find(m, at);
    ASSERT_NE(at, std::string::npos) << m << " in order\n" << menu;
  }
  std::string sni = run("gdbus introspect --session --dest " + s.service() + " --object-path /StatusNotifierItem");
  EXPECT_NE(sni.find("Activate(in  i _x,"), std::string::npos) << sni;
  // The line break and indentation are those of gdbus, so this also checks that the two signals
  // are declared next to each other.
  EXPECT_NE(sni.find("NewIcon();\n      NewToolTip();"), std::string::npos) << sni;
}

TEST(TrayItem, ClicksOnTheIconAndBadArguments) {
  Served s;
  // The coordinates play no part in the result: zero, a negative value and the largest integer all
  // open the home page.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{-5, INT32_MAX}})
    ASSERT_TRUE(s.call(kItemPath, kItemInterface, "Activate", dbus::values(Value::i32(x), Value::i32(y))));
  ASSERT_TRUE(s.call(kItemPath, kItemInterface, "SecondaryActivate", dbus::values(Value::i32(1), Value::i32(1))));
  // ContextMenu and Scroll are answered but send no action. The three expected entries come from
  // the two Activate calls and the one SecondaryActivate.
  ASSERT_TRUE(s.call(kItemPath, kItemInterface, "ContextMenu", dbus::values(Value::i32(1), Value::i32(1))));
  ASSERT_TRUE(s.call(kItemPath, kItemInterface, "Scroll", dbus::values(Value::i32(3), Value::string("vertical"))));
  auto bad = s.call(kItemPath, kItemInterface, "Activate", dbus::values(Value::string("1"), Value::string("2")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().name, dbus::kErrorInvalidArgs);
  EXPECT_EQ(s.taken(), (std::vector<std::string>{"Open(Home)", "Open(Home)", "Open(Home)"}));

  // With the loop gone the call still gets its empty reply.
  s.actions.reset();
  EXPECT_TRUE(s.call(kItemPath, kItemInterface, "Activate", dbus::values(Value::i32(0), Value::i32(0))));
}

TEST(TrayItem, UpdatesEmitWhatChangedInOrder) {
  Served s;
  // The rule names just the sender, so the marker signal, which has another path and interface,
  // reaches the same stream as the item's own signals.
  auto stream = s.wait(s.client->subscribe("type='signal',sender='" + s.service() + "'"));
  ASSERT_TRUE(stream);
  struct Case {
    ItemSnapshot next;
    std::vector<std::string> signals;
  };
  // Each case starts from the state left by the one before, the first from an empty tooltip and no
  // pending offer. The pending flag drives NewIcon and the tooltip text NewToolTip; the fourth
  // case repeats the third and must emit nothing.
  const Case cases[] = {
      {{"", true}, {"NewIcon"}},
      {{"KorVane", true}, {"NewToolTip"}},
      {{"KorVane · Ada", false}, {"NewIcon", "NewToolTip"}},
      {{"KorVane · Ada", false}, {}},
      {{"KorVane · Bob", false}, {"NewToolTip"}},
  };
  for (const auto& c : cases) {
    update_item(*s.item_state, c.next, s.server.get());
    // Signals from one connection arrive in the order sent, so once the marker is seen, whatever
    // update_item emitted has been received. The case without signals thus ends without a timeout.
    s.server->emit("/mark", "org.example.Mark", "Mark");
    std::vector<std::string> seen;
    for (;;) {
      auto sig = s.wait(stream.value().next());
      ASSERT_TRUE(sig);
      if (sig->member == "Mark") break;
      EXPECT_EQ(sig->path, kItemPath);
      EXPECT_EQ(sig->interface, kItemInterface);
      EXPECT_TRUE(sig->args.empty());
      seen.push_back(sig->member);
    }
    EXPECT_EQ(seen, c.signals) << c.next.tooltip;
  }
  EXPECT_EQ(s.wait(s.client->get_property(s.service(), kItemPath, kItemInterface, "IconName")).value(),
            Value::string("korvane-tray-symbolic"));
  // With no connection the snapshot is still stored, which the changed icon name shows.
  update_item(*s.item_state, {"t", true}, nullptr);
  EXPECT_EQ(tray_icon_name(*s.item_state), "korvane-tray-waiting-symbolic");
}

TEST(TrayItem, RegistrationWithTheWatcher) {
  Served s;
  // This needs a bus without a watcher, so the test relies on the private session bus having none
  // until the script below starts.
  auto none = s.wait(register_with_watcher(*s.server, s.service()));
  ASSERT_FALSE(none) << "no watcher on the bus";

  // Set before registering, so the values that the watcher prints are current ones and not the
  // initial defaults.
  update_item(*s.item_state, {"KorVane · Ada", true}, s.server.get());
  FILE* w = popen((script("watcher.py") + " --count 1").c_str(), "r");
  ASSERT_NE(w, nullptr);
  char line[65536];
  // Blocks until the script reports that it is ready; registering earlier could find no watcher
  // yet.
  ASSERT_NE(fgets(line, sizeof line, w), nullptr);
  EXPECT_EQ(std::string(line), "{\"ready\": true}\n");
  auto r = s.wait(register_with_watcher(*s.server, s.service()));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  // The second line is the script's report of the item that registered. It is read before pclose,
  // which closes the pipe and waits for the script to exit.
  ASSERT_NE(fgets(line, sizeof line, w), nullptr);
  pclose(w);
  std::string got = line;
  EXPECT_NE(got.find("\"service\": \"" + s.service() + "\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"IconName\": \"korvane-tray-waiting-symbolic\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"ToolTip\": [\"\", [], \"KorVane \\u00b7 Ada\", \"\"]"), std::string::npos) << got;
  EXPECT_NE(got.find("\"WindowId\": 0"), std::string::npos) << got;
}

}  // namespace
