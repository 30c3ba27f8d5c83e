// Saved-connection settings: maps built from the input out of the names and value kinds
// NetworkManager uses. A connection accepted as infrastructure Wi-Fi carries exactly the values
// the map holds; any other map gives nothing, and nothing crashes.
#include <korvane/daemon/hotspot.hpp>

#include <cstdlib>
#include <string>

namespace hs = korvane::daemon::hotspot;
using dbus::Value;

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text() {
    size_t len = byte() % 12;
    std::string s;
    for (size_t i = 0; i < len && n; ++i) s.push_back(static_cast<char>(byte()));
    return s;
  }
};

const char* const kSettings[] = {"connection", "802-11-wireless", "ipv4", "x"};
const char* const kKeys[] = {"type", "mode", "ssid", "uuid", "id", "other"};
const char* const kTexts[] = {"802-11-wireless", "infrastructure", "ap", "adhoc", "802-3-ethernet", ""};

Value value(Input& in) {
  switch (in.byte() % 7) {
    case 0: return Value::variant(Value::string(kTexts[in.byte() % 6]));
    case 1: return Value::variant(Value::string(in.text()));
    case 2: {
      auto t = in.text();
      return Value::variant(Value::bytes(base::Bytes(t.begin(), t.end())));
    }
    case 3: return Value::variant(Value::u32(in.byte()));
    case 4: return Value::variant(Value::variant(Value::string(kTexts[in.byte() % 6])));
    case 5: return Value::string(kTexts[in.byte() % 6]);
    default: return Value::variant(Value::array("y", {Value::byte(in.byte())}));
  }
}

const std::string* text_of(const Value& v) {
  if (v.as_string()) return v.as_string();
  return v.as_variant() ? v.as_variant()->as_string() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  hs::SettingsMap map;
  int entries = in.byte() % 16;
  for (int i = 0; i < entries && in.n; ++i) {
    auto& keys = map[kSettings[in.byte() % 4]];
    keys[kKeys[in.byte() % 6]] = value(in);
  }
  auto parsed = hs::parse_wifi_connection(map);
  if (!parsed) return 0;
  const auto& c = map.at("connection");
  const auto& w = map.at("802-11-wireless");
  if (*text_of(c.at("type")) != "802-11-wireless") std::abort();
  if (auto m = w.find("mode"); m != w.end() && text_of(m->second) && *text_of(m->second) != "infrastructure") std::abort();
  if (*text_of(c.at("uuid")) != parsed->uuid || *text_of(c.at("id")) != parsed->id) std::abort();
  if (*w.at("ssid").as_variant()->as_bytes() != parsed->ssid) std::abort();
  return 0;
}
