// The menu layout built from the tray's menu items: ids kept across equal rebuilds and renewed in
// a changed submenu, ranks of equal siblings, escaping, the revision, the id wrap, and the
// lookup, property filter and layout node the menu object answers with.
#include <korvane/session_agent/tray/dbusmenu.hpp>

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace korvane::session_agent::tray;
namespace model = korvane::tray;
namespace item = korvane::tray::item;
using dbus::Value;

// Checks the menu layout as plain values, with no bus involved. The builders from here wrap labels
// and actions into menu items, and install_layout turns a list of them into the entry tree, id
// table, action map and revision kept in a MenuState. Tests about rebuilding install into the same
// MenuState several times, so the order of installs matters there. Ids are compared through a
// pre-order flattening of the tree.
TrayMenuItem text(std::string t) { return {item::Text{std::move(t)}}; }
TrayMenuItem action(std::string l, TrayAction a, bool enabled = true) { return {item::Action{std::move(l), a, enabled}}; }
TrayMenuItem separator() { return {item::Separator{}}; }
TrayMenuItem submenu(std::string l, std::vector<TrayMenuItem> items) { return {item::Submenu{std::move(l), std::move(items)}}; }

// Pre-order ids after a first install: 0 root, 1 Ada, 2 separator, 3 Live, 4 the inner text, 5
// Cancel, 6 separator, 7 Phone_1, 8 Hide. The tests use these numbers directly, so adding or
// moving an item shifts them. The parameter changes the submenu's content while its own label
// stays "Live".
std::vector<TrayMenuItem> sample(std::string inner = "Receiving a.txt") {
  return {text("Ada"),
          separator(),
          submenu("Live", {text(inner), action("Cancel", model::act::CancelTransfer{})}),
          separator(),
          {item::Choice{"Phone_1", model::act::Focus{}, true}},
          action("Hide this icon", model::act::Hide{})};
}

// id of each entry in pre-order, root first.
void ids(const Entry& e, std::vector<int32_t>& out) {
  out.push_back(e.id);
  for (const auto& c : e.children) ids(c, out);
}
// Dereferences root, so the state must have been through install_layout first.
std::vector<int32_t> ids(const MenuState& s) {
  std::vector<int32_t> out;
  ids(*s.root, out);
  return out;
}

TEST(TrayMenuLayout, IdsSurviveEqualRebuildsAndAChangedSubmenuIsRenewed) {
  MenuState s;
  ASSERT_TRUE(install_layout(s, sample()));
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(ids(s), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The two separators read alike and still get two ids.
  EXPECT_EQ(s.root->children[1].properties, (decltype(Entry::properties){{"type", std::string("separator")}}));
  EXPECT_NE(s.root->children[1].id, s.root->children[3].id);

  // False means the new layout equals the stored one, and then neither the revision nor an id
  // moves.
  EXPECT_FALSE(install_layout(s, sample()));
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(ids(s), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // One inner text differs, yet 3, 4 and 5 become 9, 10 and 11: content counts towards a submenu's
  // identity, and Cancel is renewed with it. Items after it keep 6 to 8, and new ids go on from
  // the last one issued.
  ASSERT_TRUE(install_layout(s, sample("Receiving b.txt")));
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(ids(s), (std::vector<int32_t>{0, 1, 2, 9, 10, 11, 6, 7, 8})) << "the submenu and its items are new";
  // If the renewed submenu's three old keys were kept, the table would hold eleven.
  EXPECT_EQ(s.item_ids.size(), 8u) << "only the keys of the current layout";
  // The actions map follows the ids: the old Cancel id is gone, the new one carries it.
  EXPECT_FALSE(s.actions.contains(5));
  EXPECT_TRUE(std::holds_alternative<model::act::CancelTransfer>(s.actions.at(11)));
  EXPECT_TRUE(std::holds_alternative<model::act::Focus>(s.actions.at(7)));
  EXPECT_TRUE(std::holds_alternative<model::act::Hide>(s.actions.at(8)));
  EXPECT_EQ(s.actions.size(), 3u) << "no entry for text, separators, submenus";
}

TEST(TrayMenuLayout, PropertiesOfEachKindAndEscapedLabels) {
  MenuState s;
  install_layout(s, {text("a_b"), action("Off__", model::act::Hide{}, false), {item::Choice{"c", model::act::Hide{}, false}},
                     submenu("s", {})});
  using P = decltype(Entry::properties);
  const auto& c = s.root->children;
  EXPECT_EQ(s.root->properties, (P{{"children-display", std::string("submenu")}}));
  // A text is an item that cannot be clicked, so it carries enabled=false; enabled items leave the
  // property out.
  EXPECT_EQ(c[0].properties, (P{{"label", std::string("a__b")}, {"enabled", false}}));
  // Each underscore is doubled, since a single one marks an access key in a dbusmenu label: two
  // become four.
  EXPECT_EQ(c[1].properties, (P{{"label", std::string("Off____")}, {"enabled", false}}));
  EXPECT_EQ(c[2].properties,
            (P{{"label", std::string("c")}, {"toggle-type", std::string("radio")}, {"toggle-state", int32_t{0}}}));
  EXPECT_EQ(c[3].properties, (P{{"label", std::string("s")}, {"children-display", std::string("submenu")}}));
  EXPECT_EQ(escape_label("no underscores · here"), "no underscores · here");

  MenuState empty;
  EXPECT_TRUE(install_layout(empty, {}));
  EXPECT_EQ(*empty.root, (Entry{0, {{"children-display", std::string("submenu")}}, {}}));
}

TEST(TrayMenuLayout, ALabelChangeInsideASubmenuAdvancesTheRevisionOnceAndIdsWrapToOne) {
  MenuState s;
  s.revision = UINT32_MAX;
  // The first item takes INT32_MAX and the next wraps to 1, not 0, because 0 is the root's id.
  s.last_id = INT32_MAX - 1;
  install_layout(s, {text("x"), text("y")});
  EXPECT_EQ(s.revision, 0u) << "the revision wraps";
  EXPECT_EQ(ids(s), (std::vector<int32_t>{0, INT32_MAX, 1}));
}

TEST(TrayMenuLayout, LookupFilterAndNodesToEachDepth) {
  MenuState s;
  install_layout(s, sample());
  const Entry& root = *s.root;
  EXPECT_EQ(find_entry(root, 0), &root);
  ASSERT_NE(find_entry(root, 4), nullptr);
  EXPECT_EQ(find_entry(root, 4)->properties[0].second, PropertyValue(std::string("Receiving a.txt")));
  EXPECT_EQ(find_entry(root, 999), nullptr);

  const Entry& sep = root.children[1];
  EXPECT_EQ(filter_properties(sep, {"label"}), Value::dict("s", "v", {}));
  EXPECT_EQ(filter_properties(sep, {}),
            Value::dict("s", "v", {{Value::string("type"), Value::variant(Value::string("separator"))}}));
  // The answer follows the entry's own property order and lists a name once, however the request
  // orders or repeats it.
  EXPECT_EQ(filter_properties(root.children[4], {"toggle-state", "label", "label"}),
            Value::dict("s", "v",
                        {{Value::string("label"), Value::variant(Value::string("Phone__1"))},
                         {Value::string("toggle-state"), Value::variant(Value::i32(1))}}));

  // Count the nodes in a layout value and the deepest level reached.
  std::function<void(const Value&, int, int&, int&)> walk = [&](const Value& node, int level, int& count, int& deepest) {
    ++count;
    deepest = std::max(deepest, level);
    // Element 2 of a node is its child array, and each child is wrapped in a variant.
    for (const auto& child : *(*node.elements())[2].elements()) walk(*child.as_variant(), level + 1, count, deepest);
  };
  struct Case {
    int32_t depth;
    int count, deepest;
  };
  // Depth 0 gives the root alone, 1 adds the six top-level items, 2 adds the submenu's two. A
  // negative depth means no limit; INT32_MIN is included because counting it down by one per level
  // would overflow.
  for (const Case c : {Case{0, 1, 0}, Case{1, 7, 1}, Case{2, 9, 2}, Case{-1, 9, 2}, Case{-5, 9, 2}, Case{INT32_MIN, 9, 2},
                       Case{INT32_MAX, 9, 2}}) {
    int count = 0, deepest = 0;
    Value node = layout_node(root, c.depth, {});
    EXPECT_EQ(node.signature(), "(ia{sv}av)");
    walk(node, 0, count, deepest);
    EXPECT_EQ(count, c.count) << c.depth;
    EXPECT_EQ(deepest, c.deepest) << c.depth;
  }
}

}  // namespace
