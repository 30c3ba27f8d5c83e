// Small builders of tray states, devices and ids for the model tests.
#pragma once

#include <korvane/protocol/device_id.hpp>
#include <korvane/tray_model/menu.hpp>

#include <string>
#include <vector>

namespace tray_test {

using namespace korvane::tray;
namespace core = korvane::core;
namespace protocol = korvane::protocol;

inline DeviceId device_id(uint8_t n) {
  DeviceId d{};
  d[0] = 0x12;  // a SHA-256 multihash, as real ids are
  d[1] = 0x20;
  for (size_t i = 2; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n + i);
  return d;
}

inline std::string device_text(const DeviceId& d) {
  std::string out;
  protocol::encode_device_id(d, out);
  return out;
}

inline TransferId transfer_id(uint8_t n) {
  TransferId t{};
  t[0] = n;
  t[6] = 0x40;
  t[8] = 0x80;
  return t;
}

inline core::RawSummary device(uint8_t n, std::string label, uint64_t paired_at,
                               std::vector<protocol::Capability> caps = {},
                               protocol::DevicePlatform platform = protocol::DevicePlatform::Android) {
  core::RawSummary d;
  d.device_id = device_id(n);
  d.device_label = std::move(label);
  d.device_platform = static_cast<uint8_t>(platform);
  d.paired_at_ms = paired_at;
  d.inbound_capabilities = std::move(caps);
  return d;
}

// The menu as indented lines: "T text", "A label" (with " [off]" when disabled), "C label"
// (with " (*)" when chosen), "S label" with its items two blanks further in, "-".
inline void render(const std::vector<TrayMenuItem>& items, std::vector<std::string>& out, std::string indent = "") {
  for (const auto& i : items) {
    if (auto* t = std::get_if<item::Text>(&i.value)) out.push_back(indent + "T " + t->text);
    if (auto* a = std::get_if<item::Action>(&i.value))
      out.push_back(indent + "A " + a->label + (a->enabled ? "" : " [off]"));
    if (auto* c = std::get_if<item::Choice>(&i.value)) out.push_back(indent + "C " + c->label + (c->chosen ? " (*)" : ""));
    if (auto* s = std::get_if<item::Submenu>(&i.value)) {
      out.push_back(indent + "S " + s->label);
      render(s->items, out, indent + "  ");
    }
    if (std::get_if<item::Separator>(&i.value)) out.push_back(indent + "-");
  }
}

inline std::vector<std::string> render(const TrayMenu& m) {
  std::vector<std::string> out;
  render(m.items, out);
  return out;
}

}  // namespace tray_test
