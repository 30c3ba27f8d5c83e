#include <korvane/coding-tools/settings.hpp>

#include <fstream>
#include <sstream>

namespace korvane::coding {

ToolSettings Settings::tool(std::string_view id) const {
  auto it = tools.find(std::string(id));
  return it == tools.end() ? ToolSettings{} : it->second;
}

std::optional<std::filesystem::path> coding_settings_path(const EnvLookup& env) {
  auto config = env("XDG_CONFIG_HOME");
  if (config && !config->empty()) return std::filesystem::path(*config) / "korvane" / "coding-sessions.json";
  auto home = env("HOME");
  if (home) return std::filesystem::path(*home) / ".config" / "korvane" / "coding-sessions.json";
  return std::nullopt;
}

namespace {

std::optional<ToolSettings> read_tool(const Json& v) {
  ToolSettings t;
  const Json* enabled = nullptr;
  const Json* extras = nullptr;
  if (v.is_object()) {
    auto e = v.find("enabled");
    auto x = v.find("extras");
    if (e != v.end()) enabled = &*e;
    if (x != v.end()) extras = &*x;
  } else if (v.is_array() && v.size() <= 2) {
    if (v.size() > 0) enabled = &v[0];
    if (v.size() > 1) extras = &v[1];
  } else {
    return std::nullopt;
  }
  if (enabled) {
    auto b = json_bool(*enabled);
    if (!b) return std::nullopt;
    t.enabled = *b;
  }
  if (extras) {
    auto b = json_bool(*extras);
    if (!b) return std::nullopt;
    t.extras = *b;
  }
  return t;
}

}  // namespace

std::optional<Settings> parse_coding_settings(std::string_view text) {
  // Repeats are allowed only among the tool ids: under "tools" in the object form, or in the
  // second element of the array form.
  DuplicatePolicy tools_repeat = [](const JsonPath& path) {
    if (path.size() != 1) return false;
    if (auto* k = std::get_if<std::string>(&path[0])) return *k == "tools";
    return std::get<size_t>(path[0]) == 1;
  };
  auto v = parse_strict_json(text, tools_repeat);
  if (!v) return std::nullopt;
  // The policy admits the top-level "tools" key of the object form, or the array's second
  // element; a repeated "tools" key itself is a repeat at the top level and is refused.
  const Json* enabled = nullptr;
  const Json* tools = nullptr;
  if (v->is_object()) {
    auto e = v->find("enabled");
    auto t = v->find("tools");
    if (e != v->end()) enabled = &*e;
    if (t != v->end()) tools = &*t;
  } else if (v->is_array() && v->size() <= 2) {
    if (v->size() > 0) enabled = &(*v)[0];
    if (v->size() > 1) tools = &(*v)[1];
  } else {
    return std::nullopt;
  }
  Settings s;
  if (enabled) {
    auto b = json_bool(*enabled);
    if (!b) return std::nullopt;
    s.enabled = *b;
  }
  if (tools) {
    if (!tools->is_object()) return std::nullopt;
    for (auto it = tools->begin(); it != tools->end(); ++it) {
      auto t = read_tool(it.value());
      if (!t) return std::nullopt;
      s.tools[it.key()] = *t;
    }
  }
  return s;
}

Settings load_coding_settings(const EnvLookup& env) {
  auto path = coding_settings_path(env);
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return parse_coding_settings(ss.str()).value_or(Settings{});
}

}  // namespace korvane::coding
