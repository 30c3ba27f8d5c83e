#include <korvane/input/gesture.hpp>

#include <gtest/gtest.h>

namespace korvane::input {
namespace {

using namespace input_wire;

GestureRecogniser live(uint32_t phone_w = 1080, uint32_t phone_h = 2340, uint16_t pic_w = 540, uint16_t pic_h = 1170) {
  GestureRecogniser g;
  g.control_allowed = true;
  g.phone_width = phone_w;
  g.phone_height = phone_h;
  g.picture_width = pic_w;
  g.picture_height = pic_h;
  return g;
}

Pointer pointer(uint8_t action, uint8_t id, uint16_t x = 32767, uint16_t y = 32767, uint16_t w = 540, uint16_t h = 1170) {
  return Pointer{action, id, x, y, w, h};
}

TEST(GestureMapping, PointsAndFittedSizes) {
  struct Case {
    uint16_t x, y;
    uint32_t pic_w, pic_h;
    float want_x, want_y;
    bool inside;
  };
  const Case cases[] = {
      {32767, 32767, 540, 1170, 540, 1170, true},
      {0, 0, 540, 1170, 0, 0, true},
      {65535, 65535, 540, 1170, 1079, 2339, true},
      // 600 x 1170 leaves 30-pixel bars at the sides: about 9 picture pixels from the left is
      // outside; 29 (one left of the shown area) is within the tolerance and maps to 0.
      {1000, 32767, 600, 1170, 0, 1170, false},
      {static_cast<uint16_t>(29.0 / 600 * 65535 + 1), 32767, 600, 1170, 0, 1170, true},
      {32767, 32767, 0, 1170, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto m = map_point(c.x, c.y, c.pic_w, c.pic_h, 1080, 2340);
    EXPECT_NEAR(m.x, c.want_x, 0.5) << c.x << "," << c.y << " in " << c.pic_w;
    EXPECT_NEAR(m.y, c.want_y, 0.5) << c.x << "," << c.y << " in " << c.pic_w;
    EXPECT_EQ(m.inside, c.inside) << c.x << "," << c.y << " in " << c.pic_w;
  }
  struct Fit {
    uint32_t w, h, limit;
    PictureSize want;
  };
  const Fit fits[] = {
      {1080, 2340, 1280, {590, 1280}}, {0, 0, 1280, {2, 2}},    {2560, 1600, 1920, {1920, 1200}},
      {100, 50, 1, {2, 2}},            {801, 601, 4000, {800, 600}}, {1920, 1080, 1920, {1920, 1080}},
  };
  for (const auto& f : fits) EXPECT_EQ(fit_size(f.w, f.h, f.limit), f.want) << f.w << "x" << f.h << " " << f.limit;
}

TEST(GestureKeys, UsageTableAndModifiers) {
  struct Case {
    uint16_t usage;
    std::optional<uint16_t> code;
  };
  const Case cases[] = {{4, 29},    {29, 54},   {30, 8},    {38, 16},  {39, 7},    {40, 66},   {41, 111},
                        {42, 67},   {43, 61},   {44, 62},   {45, 69},  {49, 73},   {50, {}},   {51, 74},
                        {52, 75},   {53, 68},   {54, 55},   {55, 56},  {56, 76},   {57, {}},   {58, 131},
                        {69, 142},  {70, {}},   {72, {}},   {73, 124}, {74, 122},  {75, 92},   {76, 112},
                        {77, 123},  {78, 93},   {79, 22},   {80, 21},  {81, 20},   {82, 19},   {83, {}},
                        {3, {}}};
  for (const auto& c : cases) EXPECT_EQ(android_key_code(c.usage), c.code) << c.usage;

  auto g = live();
  g.control_allowed = false;  // keys do not need control
  EXPECT_EQ(gesture_step(g, 1, Key{0, 4, modifier::ctrl | modifier::shift}), GestureOutcome::accepted);
  EXPECT_EQ(gesture_step(g, 2, Key{0, 57, 0}), GestureOutcome::unsupported_key);
  EXPECT_EQ(gesture_step(g, 3, Key{0, 40, modifier::alt | modifier::meta}), GestureOutcome::accepted);
  EXPECT_EQ(gesture_step(g, 4, Key{1, 40, 0}), GestureOutcome::accepted);
  ASSERT_EQ(g.queue.size(), 3u);
  EXPECT_EQ(g.queue[0], GestureAction(Platform{KeyEvent{0x3041, 29, true}}));
  EXPECT_EQ(g.queue[1], GestureAction(Platform{KeyEvent{0x30012, 66, true}}));
  EXPECT_EQ(g.queue[2], GestureAction(Platform{KeyEvent{0, 66, false}}));
  EXPECT_EQ(g.held_keys, (std::set<uint16_t>{29}));
}

TEST(GestureKeys, EscapeIsBackUnlessItPassesThrough) {
  auto g = live();
  EXPECT_EQ(gesture_step(g, 1, Key{0, 41, 0}), GestureOutcome::accepted);
  EXPECT_EQ(gesture_step(g, 2, Key{1, 41, 0}), GestureOutcome::accepted);
  ASSERT_EQ(g.queue.size(), 1u);
  EXPECT_EQ(g.queue[0], GestureAction(Platform{ButtonPress{phone_button::back}}));
  EXPECT_TRUE(g.held_keys.empty());

  auto p = live();
  p.escape_passes = true;
  gesture_step(p, 1, Key{0, 41, 0});
  gesture_step(p, 2, Key{1, 41, 0});
  ASSERT_EQ(p.queue.size(), 2u);
  EXPECT_EQ(p.queue[0], GestureAction(Platform{KeyEvent{0, 111, true}}));
  EXPECT_EQ(p.queue[1], GestureAction(Platform{KeyEvent{0, 111, false}}));
}

TEST(GesturePointers, TouchPathsAndRefusals) {
  auto g = live();
  struct Step {
    InputRecord record;
    GestureOutcome want;
  };
  const Step steps[] = {
      {pointer(pointer_action::down, 3), GestureOutcome::accepted},
      {pointer(pointer_action::down, 3), GestureOutcome::pointer_state},
      {pointer(pointer_action::move, 4), GestureOutcome::pointer_state},
      {pointer(pointer_action::down, 5, 100, 100, 600, 1170), GestureOutcome::size_mismatch},
      {Scroll{32767, 32767, 0, 120}, GestureOutcome::pointer_busy},
      {Pinch{32767, 32767, 120}, GestureOutcome::pointer_busy},
      // A move maps with the current picture size, inside or not (and the record's size is not
      // compared).
      {pointer(pointer_action::move, 3, 65535, 0, 1, 1), GestureOutcome::accepted},
      {pointer(pointer_action::up, 3, 0, 0), GestureOutcome::accepted},
      {pointer(pointer_action::move, 3), GestureOutcome::pointer_state},
  };
  uint64_t t = 10;
  for (const auto& s : steps) EXPECT_EQ(gesture_step(g, t++, s.record), s.want) << t;
  ASSERT_EQ(g.queue.size(), 1u);
  const auto& touch = std::get<Touch>(g.queue[0]);
  ASSERT_EQ(touch.points.size(), 3u);
  EXPECT_EQ(touch.points[0].time_ms, 10u);
  EXPECT_EQ(touch.points[0].action, pointer_action::down);
  EXPECT_NEAR(touch.points[0].x, 540, 0.5);
  EXPECT_NEAR(touch.points[1].x, 1079, 0.5);
  EXPECT_EQ(touch.points[1].y, 0);
  EXPECT_EQ(touch.points[2].action, pointer_action::up);
  EXPECT_TRUE(g.held_pointers.empty());
  EXPECT_EQ(g.last_input_ms, 18u);

  // A down outside the shown area is refused; without control pointers are refused first.
  auto bars = live(1080, 2340, 600, 1170);
  EXPECT_EQ(gesture_step(bars, 1, pointer(pointer_action::down, 0, 1000, 32767, 600, 1170)), GestureOutcome::outside);
  bars.control_allowed = false;
  EXPECT_EQ(gesture_step(bars, 2, pointer(pointer_action::down, 0, 32767, 32767, 7, 7)), GestureOutcome::control_off);
  EXPECT_EQ(gesture_step(bars, 3, Scroll{}), GestureOutcome::control_off);
  EXPECT_TRUE(bars.queue.empty());
  // Cancel ends a touch like up, and its code is passed on.
  auto c = live();
  gesture_step(c, 1, pointer(pointer_action::down, 9));
  EXPECT_EQ(gesture_step(c, 2, pointer(pointer_action::cancel, 9)), GestureOutcome::accepted);
  EXPECT_TRUE(c.held_pointers.empty());
  EXPECT_EQ(std::get<Touch>(c.queue[0]).points.back().action, pointer_action::cancel);
}

TEST(GestureWheel, ScrollAndPinchMergeIntoTheLastAction) {
  auto g = live();
  EXPECT_EQ(gesture_step(g, 1, Scroll{32767, 32767, 0, 120}), GestureOutcome::accepted);
  EXPECT_EQ(gesture_step(g, 2, Scroll{0, 0, 0, 120}), GestureOutcome::accepted);
  ASSERT_EQ(g.queue.size(), 1u);
  auto s = std::get<ScrollBy>(g.queue[0]);
  EXPECT_FLOAT_EQ(s.dy, 117);  // two notches of 2.5 % of 2340 pixels
  EXPECT_FLOAT_EQ(s.dx, 0);
  EXPECT_NEAR(s.x, 540, 0.5);  // the first record's position stays
  // The horizontal direction is reversed.
  EXPECT_EQ(gesture_step(g, 3, Pinch{32767, 32767, 60}), GestureOutcome::accepted);
  EXPECT_EQ(gesture_step(g, 4, Pinch{0, 0, -180}), GestureOutcome::accepted);
  EXPECT_EQ(gesture_step(g, 5, Scroll{32767, 32767, 120, 0}), GestureOutcome::accepted);
  ASSERT_EQ(g.queue.size(), 3u);
  EXPECT_FLOAT_EQ(std::get<Zoom>(g.queue[1]).amount, -1);
  EXPECT_FLOAT_EQ(std::get<ScrollBy>(g.queue[2]).dx, -58.5);
  // Once the consumer has taken the action, the next record starts a new one.
  g.queue.clear();
  gesture_step(g, 6, Scroll{32767, 32767, 0, -120});
  EXPECT_FLOAT_EQ(std::get<ScrollBy>(g.queue.at(0)).dy, -58.5);
}

TEST(GestureHeld, OnlyHoldPassesAndResetStillReleases) {
  auto g = live();
  gesture_step(g, 1, Key{0, 4, 0});
  g.held = true;
  EXPECT_EQ(gesture_step(g, 2, pointer(pointer_action::down, 0)), GestureOutcome::held);
  EXPECT_EQ(gesture_step(g, 3, Text{"x"}), GestureOutcome::held);
  EXPECT_EQ(gesture_step(g, 4, Hold{}), GestureOutcome::accepted);
  EXPECT_EQ(gesture_step(g, 5, Reset{}), GestureOutcome::held);
  EXPECT_TRUE(g.held_keys.empty());
  ASSERT_EQ(g.queue.size(), 1u);  // the press was dropped, its release queued
  EXPECT_EQ(g.queue[0], GestureAction(Platform{KeyEvent{0, 29, false}}));
  EXPECT_EQ(g.last_input_ms, 5u);
}

TEST(GestureRelease, ReleaseAllKeepsTextsAndReleasesKeysInOrder) {
  auto g = live();
  gesture_step(g, 1, Key{0, 40, 0});  // Enter, 66
  gesture_step(g, 2, Key{0, 4, 0});   // A, 29
  gesture_step(g, 3, Text{"keep"});
  gesture_step(g, 4, Scroll{32767, 32767, 0, 120});
  gesture_step(g, 5, pointer(pointer_action::down, 1));
  gesture_step(g, 6, PhoneButton{phone_button::home});
  gesture_release_all(g);
  EXPECT_FALSE(g.cancel);  // no consumer at work
  EXPECT_TRUE(g.held_pointers.empty());
  EXPECT_TRUE(g.held_keys.empty());
  ASSERT_EQ(g.queue.size(), 3u);
  EXPECT_EQ(g.queue[0], GestureAction(Platform{TypeText{"keep"}}));
  EXPECT_EQ(g.queue[1], GestureAction(Platform{KeyEvent{0, 29, false}}));
  EXPECT_EQ(g.queue[2], GestureAction(Platform{KeyEvent{0, 66, false}}));
  g.consumer_marker = 7;
  EXPECT_EQ(gesture_step(g, 7, Reset{}), GestureOutcome::accepted);
  EXPECT_TRUE(g.cancel);
}

TEST(GestureQueue, The513thActionEmptiesTheQueueAndIsLost) {
  auto g = live();
  gesture_step(g, 1, Key{0, 4, 0});
  gesture_step(g, 2, pointer(pointer_action::down, 2));
  while (g.queue.size() < kMaxQueuedActions) gesture_step(g, 3, PhoneButton{phone_button::home});
  EXPECT_EQ(gesture_step(g, 4, Text{"lost"}), GestureOutcome::accepted);
  EXPECT_TRUE(g.queue.empty());
  EXPECT_TRUE(g.held_keys.empty());
  EXPECT_TRUE(g.held_pointers.empty());
  // A queue full of texts, which a release keeps, still ends empty and the release terminates.
  auto t = live();
  gesture_step(t, 1, Key{0, 5, 0});
  while (t.queue.size() < kMaxQueuedActions) gesture_step(t, 2, Text{"t"});
  gesture_step(t, 3, Text{"over"});
  EXPECT_TRUE(t.queue.empty());
  EXPECT_TRUE(t.held_keys.empty());
  // The next action is queued normally.
  gesture_step(t, 4, PhoneButton{phone_button::back});
  EXPECT_EQ(t.queue.size(), 1u);
}

}  // namespace
}  // namespace korvane::input
