#include <korvane/session_agent/tray/dbusmenu.hpp>

#include "object_frame.hpp"

#include <set>

namespace korvane::session_agent::tray {

namespace item = korvane::tray::item;
using dbus::Value;

namespace {

// A text that names the item's kind and every field, labels length-prefixed so that no two
// different items read alike.
void render(const TrayMenuItem& i, std::string& out) {
  auto text = [&](const std::string& s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  if (auto* t = std::get_if<item::Text>(&i.value)) {
    out += "T";
    text(t->text);
  } else if (auto* a = std::get_if<item::Action>(&i.value)) {
    out += "A";
    text(a->label);
    text(korvane::tray::action_text(a->action));
    out += a->enabled ? '1' : '0';
  } else if (auto* c = std::get_if<item::Choice>(&i.value)) {
    out += "C";
    text(c->label);
    text(korvane::tray::action_text(c->action));
    out += c->chosen ? '1' : '0';
  } else if (auto* s = std::get_if<item::Submenu>(&i.value)) {
    out += "S";
    text(s->label);
    out += std::to_string(s->items.size());
    out += '[';
    for (const auto& child : s->items) render(child, out);
    out += ']';
  } else {
    out += "-";
  }
}

struct Builder {
  const std::map<std::string, int32_t>& old_ids;
  std::map<std::string, int32_t> ids;
  std::map<int32_t, TrayAction> actions;
  int32_t last_id;

  std::vector<Entry> level(const std::vector<TrayMenuItem>& items, const std::string& parent_key) {
    std::vector<Entry> out;
    std::map<std::string, uint32_t> seen;
    for (const auto& i : items) {
      std::string rendering;
      render(i, rendering);
      uint32_t rank = seen[rendering]++;
      std::string key = parent_key + "/" + rendering + "#" + std::to_string(rank);
      int32_t id;
      if (auto it = old_ids.find(key); it != old_ids.end()) {
        id = it->second;
      } else {
        id = last_id == INT32_MAX ? 1 : last_id + 1;
        last_id = id;
      }
      ids[key] = id;
      Entry e;
      e.id = id;
      if (auto* t = std::get_if<item::Text>(&i.value)) {
        e.properties = {{"label", escape_label(t->text)}, {"enabled", false}};
      } else if (auto* a = std::get_if<item::Action>(&i.value)) {
        actions.insert_or_assign(id, a->action);
        e.properties = {{"label", escape_label(a->label)}, {"enabled", a->enabled}};
      } else if (auto* c = std::get_if<item::Choice>(&i.value)) {
        actions.insert_or_assign(id, c->action);
        e.properties = {{"label", escape_label(c->label)},
                        {"toggle-type", std::string("radio")},
                        {"toggle-state", int32_t{c->chosen ? 1 : 0}}};
      } else if (auto* s = std::get_if<item::Submenu>(&i.value)) {
        e.properties = {{"label", escape_label(s->label)}, {"children-display", std::string("submenu")}};
        e.children = level(s->items, key);
      } else {
        e.properties = {{"type", std::string("separator")}};
      }
      out.push_back(std::move(e));
    }
    return out;
  }
};

Value property_value(const PropertyValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return Value::string(*s);
  if (auto* b = std::get_if<bool>(&v)) return Value::boolean(*b);
  return Value::i32(std::get<int32_t>(v));
}

std::vector<std::string> strings(const Value& array) {
  std::vector<std::string> out;
  if (auto* e = array.elements())
    for (const auto& v : *e)
      if (auto* s = v.as_string()) out.push_back(*s);
  return out;
}

int32_t i32(const Value& v) { return std::get<int32_t>(v.data()); }

// The item lookup: none without a layout.
const Entry* lookup(const MenuState& s, int32_t id) { return s.root ? find_entry(*s.root, id) : nullptr; }

}  // namespace

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

bool install_layout(MenuState& state, const std::vector<TrayMenuItem>& items) {
  Builder b{state.item_ids, {}, {}, state.last_id};
  Entry root;
  root.id = 0;
  root.properties = {{"children-display", std::string("submenu")}};
  root.children = b.level(items, "");
  state.item_ids = std::move(b.ids);
  state.actions = std::move(b.actions);
  state.last_id = b.last_id;
  if (state.root && *state.root == root) return false;
  state.root = std::move(root);
  ++state.revision;
  return true;
}

const Entry* find_entry(const Entry& node, int32_t id) {
  if (node.id == id) return &node;
  for (const auto& c : node.children)
    if (const Entry* e = find_entry(c, id)) return e;
  return nullptr;
}

Value filter_properties(const Entry& entry, const std::vector<std::string>& names) {
  std::vector<std::pair<Value, Value>> out;
  for (const auto& [name, value] : entry.properties) {
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
    out.emplace_back(Value::string(name), Value::variant(property_value(value)));
  }
  return Value::dict("s", "v", std::move(out));
}

Value layout_node(const Entry& entry, int32_t depth, const std::vector<std::string>& names) {
  dbus::Values children;
  if (depth != 0) {
    // A plain 32-bit decrement, so every negative depth reaches the whole subtree.
    auto next = static_cast<int32_t>(static_cast<uint32_t>(depth) - 1u);
    for (const auto& c : entry.children) children.push_back(Value::variant(layout_node(c, next, names)));
  }
  return Value::structure(
      dbus::values(Value::i32(entry.id), filter_properties(entry, names), Value::array("v", std::move(children))));
}

std::string_view menu_introspection() {
  static const std::string text = detail::introspection_text(R"xml( <interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
   <arg name="parent_id" type="i" direction="in"/>
   <arg name="recursion_depth" type="i" direction="in"/>
   <arg name="property_names" type="as" direction="in"/>
   <arg type="u" direction="out"/>
   <arg type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="property_names" type="as" direction="in"/>
   <arg type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/>
   <arg name="name" type="s" direction="in"/>
   <arg type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="event_id" type="s" direction="in"/>
   <arg name="_data" type="v" direction="in"/>
   <arg name="_timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/>
   <arg type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="_id" type="i" direction="in"/>
   <arg type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg type="ai" direction="out"/>
   <arg type="ai" direction="out"/>
  </method>
  <signal name="LayoutUpdated">
   <arg name="revision" type="u"/>
   <arg name="parent" type="i"/>
  </signal>
  <property name="IconThemePath" type="as" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Version" type="u" access="read"/>
 </interface>
)xml");
  return text;
}

dbus::Connection::Handler menu_object(std::weak_ptr<dbus::Connection> connection,
                                      std::shared_ptr<SharedMenuState> shared, ActionSender actions) {
  auto table = std::make_shared<detail::ObjectTable>();
  table->interface = kMenuInterface;
  table->introspection = menu_introspection();
  table->property_names = {"IconThemePath", "Status", "TextDirection", "Version"};
  table->property = [](std::string_view name) -> Value {
    if (name == "Version") return Value::u32(3);
    if (name == "TextDirection") return Value::string("ltr");
    if (name == "Status") return Value::string("normal");
    return Value::array("s", {});
  };

  // A click sends the item's action; whether the id was recognised is returned.
  auto handle_event = [shared, actions](int32_t id, const std::string& event_id) mutable {
    if (event_id != "clicked") return true;
    std::optional<TrayAction> action;
    {
      std::lock_guard lock(shared->mu);
      if (auto it = shared->state.actions.find(id); it != shared->state.actions.end()) action = it->second;
    }
    if (action) {
      (void)actions.try_send(std::move(*action));
      return true;
    }
    std::lock_guard lock(shared->mu);
    return lookup(shared->state, id) != nullptr;
  };

  table->methods["GetLayout"] = {"iias", [shared](const dbus::IncomingCall& c) -> detail::MethodResult {
                                  auto names = strings(c.args[2]);
                                  std::lock_guard lock(shared->mu);
                                  const Entry* e = lookup(shared->state, i32(c.args[0]));
                                  if (!e) return detail::refuse("no such item");
                                  return dbus::values(Value::u32(shared->state.revision),
                                                      layout_node(*e, i32(c.args[1]), names));
                                }};
  table->methods["GetGroupProperties"] = {
      "aias", [shared](const dbus::IncomingCall& c) -> detail::MethodResult {
        auto names = strings(c.args[1]);
        dbus::Values out;
        // Each item is answered once, however often its id is asked for, so the reply never holds
        // more entries than the menu has items.
        std::set<int32_t> answered;
        std::lock_guard lock(shared->mu);
        for (const auto& v : *c.args[0].elements()) {
          int32_t id = i32(v);
          if (answered.contains(id)) continue;
          const Entry* e = lookup(shared->state, id);
          if (!e) continue;
          answered.insert(id);
          out.push_back(Value::structure(dbus::values(Value::i32(e->id), filter_properties(*e, names))));
        }
        return dbus::values(Value::array("(ia{sv})", std::move(out)));
      }};
  table->methods["GetProperty"] = {"is", [shared](const dbus::IncomingCall& c) -> detail::MethodResult {
                                    const std::string& name = *c.args[1].as_string();
                                    std::lock_guard lock(shared->mu);
                                    if (const Entry* e = lookup(shared->state, i32(c.args[0])))
                                      for (const auto& [n, v] : e->properties)
                                        if (n == name) return dbus::values(Value::variant(property_value(v)));
                                    return detail::refuse("no such property");
                                  }};
  table->methods["Event"] = {"isvu", [handle_event](const dbus::IncomingCall& c) mutable -> detail::MethodResult {
                              handle_event(i32(c.args[0]), *c.args[1].as_string());
                              return dbus::Values{};
                            }};
  table->methods["EventGroup"] = {"a(isvu)", [handle_event](const dbus::IncomingCall& c) mutable -> detail::MethodResult {
                                   dbus::Values errors;
                                   for (const auto& ev : *c.args[0].elements()) {
                                     const auto& f = *ev.elements();
                                     int32_t id = i32(f[0]);
                                     if (!handle_event(id, *f[1].as_string())) errors.push_back(Value::i32(id));
                                   }
                                   return dbus::values(Value::array("i", std::move(errors)));
                                 }};
  table->methods["AboutToShow"] = {"i", [](const dbus::IncomingCall&) -> detail::MethodResult {
                                    return dbus::values(Value::boolean(false));
                                  }};
  table->methods["AboutToShowGroup"] = {"ai", [shared](const dbus::IncomingCall& c) -> detail::MethodResult {
                                         dbus::Values errors;
                                         std::lock_guard lock(shared->mu);
                                         for (const auto& v : *c.args[0].elements())
                                           if (!lookup(shared->state, i32(v))) errors.push_back(v);
                                         return dbus::values(Value::array("i", {}), Value::array("i", std::move(errors)));
                                       }};
  return detail::serve_frame(std::move(connection), std::move(table));
}

}  // namespace korvane::session_agent::tray
