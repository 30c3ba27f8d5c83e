#include <korvane/input/gesture.hpp>

#include <algorithm>

namespace korvane::input {
namespace {

using namespace input_wire;

constexpr uint16_t kEscapeUsage = 41;

int32_t meta_state(uint8_t modifiers) {
  int32_t meta = 0;
  if (modifiers & modifier::ctrl) meta += 0x3000;
  if (modifiers & modifier::shift) meta += 0x41;
  if (modifiers & modifier::alt) meta += 0x12;
  if (modifiers & modifier::meta) meta += 0x30000;
  return meta;
}

GestureOutcome key_step(GestureRecogniser& g, const Key& key) {
  auto code = android_key_code(key.usage);
  if (!code) return GestureOutcome::unsupported_key;
  const bool pressed = key.released == 0;
  if (key.usage == kEscapeUsage && !g.escape_passes) {
    if (pressed) push_action(g, Platform{ButtonPress{phone_button::back}});
    return GestureOutcome::accepted;
  }
  if (pressed) {
    g.held_keys.insert(*code);
  } else {
    g.held_keys.erase(*code);
  }
  push_action(g, Platform{KeyEvent{meta_state(key.modifiers), *code, pressed}});
  return GestureOutcome::accepted;
}

void add_touch_point(GestureRecogniser& g, TouchPoint point) {
  if (!g.queue.empty()) {
    if (auto* touch = std::get_if<Touch>(&g.queue.back())) {
      touch->points.push_back(point);
      return;
    }
  }
  push_action(g, Touch{{point}});
}

GestureOutcome pointer_step(GestureRecogniser& g, uint64_t time_ms, const Pointer& p) {
  if (!g.control_allowed) return GestureOutcome::control_off;
  const bool is_held = g.held_pointers.count(p.pointer_id) != 0;
  MappedPoint mapped;
  if (p.action == pointer_action::down) {
    if (p.picture_width != g.picture_width || p.picture_height != g.picture_height)
      return GestureOutcome::size_mismatch;
    if (is_held) return GestureOutcome::pointer_state;
    mapped = map_point(p.x, p.y, g.picture_width, g.picture_height, g.phone_width, g.phone_height);
    if (!mapped.inside) return GestureOutcome::outside;
    g.held_pointers.insert(p.pointer_id);
  } else {
    if (!is_held) return GestureOutcome::pointer_state;
    mapped = map_point(p.x, p.y, g.picture_width, g.picture_height, g.phone_width, g.phone_height);
    if (p.action == pointer_action::up || p.action == pointer_action::cancel) g.held_pointers.erase(p.pointer_id);
  }
  add_touch_point(g, TouchPoint{time_ms, mapped.x, mapped.y, p.pointer_id, p.action});
  return GestureOutcome::accepted;
}

// Scroll and pinch share their checks; the mapped point, or the outcome that refuses the record.
std::variant<MappedPoint, GestureOutcome> wheel_point(const GestureRecogniser& g, uint16_t x, uint16_t y) {
  if (!g.control_allowed) return GestureOutcome::control_off;
  if (!g.held_pointers.empty()) return GestureOutcome::pointer_busy;
  auto mapped = map_point(x, y, g.picture_width, g.picture_height, g.phone_width, g.phone_height);
  if (!mapped.inside) return GestureOutcome::outside;
  return mapped;
}

GestureOutcome scroll_step(GestureRecogniser& g, const Scroll& s) {
  auto point = wheel_point(g, s.x, s.y);
  if (auto* refused = std::get_if<GestureOutcome>(&point)) return *refused;
  const auto& at = std::get<MappedPoint>(point);
  const double notch = 0.025 * g.phone_height;
  const auto dx = static_cast<float>(-(s.horizontal / 120.0) * notch);
  const auto dy = static_cast<float>((s.vertical / 120.0) * notch);
  if (!g.queue.empty()) {
    if (auto* last = std::get_if<ScrollBy>(&g.queue.back())) {
      last->dx += dx;
      last->dy += dy;
      return GestureOutcome::accepted;
    }
  }
  push_action(g, ScrollBy{at.x, at.y, dx, dy});
  return GestureOutcome::accepted;
}

GestureOutcome pinch_step(GestureRecogniser& g, const Pinch& p) {
  auto point = wheel_point(g, p.x, p.y);
  if (auto* refused = std::get_if<GestureOutcome>(&point)) return *refused;
  const auto& at = std::get<MappedPoint>(point);
  const auto amount = static_cast<float>(p.amount / 120.0);
  if (!g.queue.empty()) {
    if (auto* last = std::get_if<Zoom>(&g.queue.back())) {
      last->amount += amount;
      return GestureOutcome::accepted;
    }
  }
  push_action(g, Zoom{amount, at.x, at.y});
  return GestureOutcome::accepted;
}

}  // namespace

MappedPoint map_point(uint16_t x, uint16_t y, uint32_t picture_width, uint32_t picture_height, uint32_t phone_width,
                      uint32_t phone_height) {
  if (picture_width == 0 || picture_height == 0 || phone_width == 0 || phone_height == 0) return {0, 0, false};
  const double pw = picture_width, ph = picture_height, fw = phone_width, fh = phone_height;
  const double scale = std::min(pw / fw, ph / fh);
  const double shown_w = fw * scale, shown_h = fh * scale;
  const double left = (pw - shown_w) / 2, top = (ph - shown_h) / 2;
  const double px = x / 65535.0 * pw, py = y / 65535.0 * ph;
  const double phone_x = std::clamp((px - left) / shown_w * fw, 0.0, fw - 1);
  const double phone_y = std::clamp((py - top) / shown_h * fh, 0.0, fh - 1);
  const bool inside = px >= left - 2 && px <= left + shown_w + 2 && py >= top - 2 && py <= top + shown_h + 2;
  return {static_cast<float>(phone_x), static_cast<float>(phone_y), inside};
}

PictureSize fit_size(uint32_t width, uint32_t height, uint32_t limit) {
  uint64_t d = std::max(width, height);
  if (d == 0) d = 1;
  const uint64_t s = std::max<uint64_t>(std::min<uint64_t>(d, limit), 2);
  auto side = [&](uint32_t v) {
    uint64_t out = (v * s / d) & ~uint64_t{1};
    return static_cast<uint32_t>(std::max<uint64_t>(out, 2));
  };
  return {side(width), side(height)};
}

std::optional<uint16_t> android_key_code(uint16_t usage) {
  if (usage >= 4 && usage <= 29) return static_cast<uint16_t>(usage + 25);
  if (usage >= 30 && usage <= 38) return static_cast<uint16_t>(usage - 22);
  if (usage >= 58 && usage <= 69) return static_cast<uint16_t>(usage + 73);
  switch (usage) {
    case 39: return 7;
    case 40: return 66;
    case 41: return 111;
    case 42: return 67;
    case 43: return 61;
    case 44: return 62;
    case 45: return 69;
    case 46: return 70;
    case 47: return 71;
    case 48: return 72;
    case 49: return 73;
    case 51: return 74;
    case 52: return 75;
    case 53: return 68;
    case 54: return 55;
    case 55: return 56;
    case 56: return 76;
    case 73: return 124;
    case 74: return 122;
    case 75: return 92;
    case 76: return 112;
    case 77: return 123;
    case 78: return 93;
    case 79: return 22;
    case 80: return 21;
    case 81: return 20;
    case 82: return 19;
    default: return std::nullopt;
  }
}

GestureOutcome gesture_step(GestureRecogniser& g, uint64_t time_ms, const InputRecord& record) {
  g.last_input_ms = std::max(g.last_input_ms, time_ms);
  if (g.held && !std::holds_alternative<Hold>(record)) {
    if (std::holds_alternative<Reset>(record)) gesture_release_all(g);
    return GestureOutcome::held;
  }
  return std::visit(
      [&](const auto& r) -> GestureOutcome {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Hold>) {
          return GestureOutcome::accepted;
        } else if constexpr (std::is_same_v<T, Reset>) {
          gesture_release_all(g);
          return GestureOutcome::accepted;
        } else if constexpr (std::is_same_v<T, PhoneButton>) {
          push_action(g, Platform{ButtonPress{r.button}});
          return GestureOutcome::accepted;
        } else if constexpr (std::is_same_v<T, Text>) {
          push_action(g, Platform{TypeText{r.text}});
          return GestureOutcome::accepted;
        } else if constexpr (std::is_same_v<T, Key>) {
          return key_step(g, r);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          return scroll_step(g, r);
        } else if constexpr (std::is_same_v<T, Pinch>) {
          return pinch_step(g, r);
        } else {
          return pointer_step(g, time_ms, r);
        }
      },
      record);
}

void gesture_release_all(GestureRecogniser& g) {
  g.held_pointers.clear();
  if (g.consumer_marker != 0) g.cancel = true;
  std::deque<GestureAction> kept;
  for (auto& action : g.queue) {
    auto* platform = std::get_if<Platform>(&action);
    if (platform && std::holds_alternative<TypeText>(platform->action)) kept.push_back(std::move(action));
  }
  g.queue = std::move(kept);
  // The held keys are taken out before their releases are queued, so that a full queue (which
  // releases everything again) finds none left.
  std::set<uint16_t> keys;
  keys.swap(g.held_keys);
  for (uint16_t code : keys) push_action(g, Platform{KeyEvent{0, code, false}});
}

void push_action(GestureRecogniser& g, GestureAction action) {
  if (g.queue.size() < kMaxQueuedActions) {
    g.queue.push_back(std::move(action));
    return;
  }
  gesture_release_all(g);
  g.queue.clear();
}

}  // namespace korvane::input
