/*
 * Checks how window events become phone input records, by feeding Controls one event at a time and
 * comparing the actions it returns. Time is a plain millisecond argument, so the timing rules are
 * tested without a real clock. Controls keeps state between calls, such as the pointer position,
 * held keys and an open press, so the order of calls inside a test matters.
 */
#include <korvane/mirror/controls.hpp>

#include <gtest/gtest.h>

namespace korvane::mirror {
namespace {

namespace iw = input_wire;

// A 1000 x 1000 area showing a 500 x 1000 picture: the picture spans x 250..750.
Controls make(bool control = true, bool locked = false) { return Controls(1000, 1000, 500, 1000, control, locked); }

// Keeps the SendInput actions in order and drops the rest. An empty result therefore means that
// nothing goes to the phone, while window actions may still be present; tests that call empty() on
// the actions themselves are stricter.
std::vector<iw::InputRecord> records(const Actions& actions) {
  std::vector<iw::InputRecord> out;
  for (const auto& a : actions) {
    if (auto* s = std::get_if<SendInput>(&a)) out.push_back(s->record);
  }
  return out;
}

TEST(MirrorControls, PressDragAndHoldTiming) {
  auto c = make();
  auto down = records(c.handle(ButtonDown{MouseButton::left, 500, 500}, 1000));
  ASSERT_EQ(down.size(), 1u);
  // Positions are scaled to 0..65535 across the picture. Window x 500 lies 250 into the 500 wide
  // picture, which is half and gives 32768. The first field is 0 for a press, 1 for a move and 2
  // for a release.
  EXPECT_EQ(down[0], iw::InputRecord(iw::Pointer{0, 0, 32768, 32768, 500, 1000}));
  EXPECT_TRUE(c.pointer_down());

  // A move 5 ms later waits; the first tick 8 ms after the press sends it.
  EXPECT_TRUE(records(c.handle(Motion{250, 0}, 1005)).empty());
  // 1007 is 7 ms after the press, one short of the spacing between pointer records.
  EXPECT_TRUE(records(c.handle(Tick{}, 1007)).empty());
  auto moved = records(c.handle(Tick{}, 1008));
  ASSERT_EQ(moved.size(), 1u);
  // Window x 250 is the left edge of the picture, so it maps to 0 and not to a quarter of the
  // range.
  EXPECT_EQ(moved[0], iw::InputRecord(iw::Pointer{1, 0, 0, 0, 500, 1000}));

  // Held still: a hold every 100 ms; 350 ms give three.
  int holds = 0;
  // The move went out at 1008, so holds fall at 1108, 1208 and 1308. The next would be due at
  // 1408, after the last tick at 1358.
  for (uint64_t t = 1009; t <= 1358; ++t) {
    for (const auto& r : records(c.handle(Tick{}, t))) holds += std::holds_alternative<iw::Hold>(r);
  }
  EXPECT_EQ(holds, 3);

  // A release far outside the picture is clamped to its edge.
  auto up = records(c.handle(ButtonUp{MouseButton::left, 2000, -50}, 1400));
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0], iw::InputRecord(iw::Pointer{2, 0, 65535, 0, 500, 1000}));
  EXPECT_FALSE(c.pointer_down());
}

TEST(MirrorControls, PressesOffThePictureOrWithoutControl) {
  auto c = make();
  EXPECT_TRUE(records(c.handle(ButtonDown{MouseButton::left, 100, 500}, 0)).empty());  // letterbox bar
  // The press was not sent, so its release must not reach the phone either.
  EXPECT_TRUE(records(c.handle(ButtonUp{MouseButton::left, 100, 500}, 1)).empty());
  // Right and middle clicks act as phone buttons wherever they land, here at x 100 on the bar.
  EXPECT_EQ(records(c.handle(ButtonDown{MouseButton::right, 100, 500}, 2)),
            (std::vector<iw::InputRecord>{iw::PhoneButton{iw::phone_button::back}}));
  EXPECT_EQ(records(c.handle(ButtonDown{MouseButton::middle, 100, 500}, 3)),
            (std::vector<iw::InputRecord>{iw::PhoneButton{iw::phone_button::home}}));
  // Without control the whole action list has to be empty, not just its input records.
  auto viewer = make(false);
  EXPECT_TRUE(viewer.handle(ButtonDown{MouseButton::left, 500, 500}, 0).empty());
  EXPECT_TRUE(viewer.handle(Wheel{0, 1}, 1).empty());
  EXPECT_TRUE(viewer.handle(KeyInput{5, iw::modifier::alt, true}, 2).empty());  // Alt+B
  EXPECT_TRUE(viewer.handle(TextInput{"x"}, 3).empty());
}

TEST(MirrorControls, WheelAndPinch) {
  auto c = make();
  // Wheel events carry no position, so this motion decides where the scroll and the pinch take
  // place.
  c.handle(Motion{500, 500}, 0);
  EXPECT_EQ(records(c.handle(Wheel{0, 1.0}, 1)),
            (std::vector<iw::InputRecord>{iw::Scroll{32768, 32768, 0, 120}}));
  // One wheel step is 120 units. 300 steps would be 36000, which is limited to 30000 in either
  // direction.
  EXPECT_EQ(records(c.handle(Wheel{-300, 300}, 2)),
            (std::vector<iw::InputRecord>{iw::Scroll{32768, 32768, -30000, 30000}}));
  // 0.001 of a step is 0.12 units, which comes to zero, and a scroll by nothing is not sent.
  EXPECT_TRUE(c.handle(Wheel{0.001, 0}, 3).empty());
  EXPECT_EQ(records(c.pinch(-0.5, 4)), (std::vector<iw::InputRecord>{iw::Pinch{32768, 32768, -60}}));
  c.handle(Motion{100, 500}, 5);  // off the picture
  EXPECT_TRUE(c.handle(Wheel{0, 1}, 6).empty());
}

TEST(MirrorControls, KeysAndShortcuts) {
  using M = uint8_t;
  const M ctrl = iw::modifier::ctrl, shift = iw::modifier::shift, alt = iw::modifier::alt, meta = iw::modifier::meta;
  // One key press with the modifiers held, and the single action it must give. Rows with control
  // false show which shortcuts belong to the window and work for a viewer too.
  struct Case {
    uint16_t key;
    M mods;
    bool control;
    std::optional<WindowAction> want;  // none: nothing happens
  };
  // Neighbouring rows differ in one modifier or flag to pin down the precedence. Key 25 with Ctrl
  // pastes, but with Shift added it goes to the phone as a key. Alt alone selects phone buttons
  // and swallows other keys, while Ctrl+Alt is passed on as a key.
  const Case cases[] = {
      {58, 0, false, ToggleHelp{}},
      {68, ctrl, false, ToggleFullscreen{}},
      {22, ctrl | shift, false, TakeScreenshot{}},
      {22, ctrl | shift | meta, true, TakeScreenshot{}},
      {23, alt, false, ToggleOnTop{}},
      {25, ctrl, true, PasteClipboard{}},
      {25, ctrl, false, std::nullopt},
      {25, ctrl | shift, true, SendInput{iw::Key{0, 25, ctrl | shift}}},
      {5, alt, true, SendInput{iw::PhoneButton{iw::phone_button::back}}},
      {22, alt, true, SendInput{iw::PhoneButton{iw::phone_button::recent_apps}}},
      {17, alt, true, SendInput{iw::PhoneButton{iw::phone_button::notifications}}},
      {17, alt | shift, true, SendInput{iw::PhoneButton{iw::phone_button::quick_settings}}},
      {82, alt, true, SendInput{iw::PhoneButton{iw::phone_button::volume_up}}},
      {81, alt, true, SendInput{iw::PhoneButton{iw::phone_button::volume_down}}},
      {4, alt, true, std::nullopt},  // Alt with another key does nothing
      {40, 0, true, SendInput{iw::Key{0, 40, 0}}},
      {79, shift, true, SendInput{iw::Key{0, 79, shift}}},
      {40, alt, true, std::nullopt},
      {4, ctrl | alt, true, SendInput{iw::Key{0, 4, ctrl | alt}}},
      {4, meta, true, SendInput{iw::Key{0, 4, meta}}},
      {4, shift, true, std::nullopt},  // printable: arrives as text
      {224, ctrl, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh controls for each row, so a key held by one case can't affect the next.
    auto ctl = make(c.control);
    auto got = ctl.handle(KeyInput{c.key, c.mods, true}, 0);
    if (c.want) {
      // Stops the test on a wrong count, because got[0] below needs an element. The key and
      // modifiers are printed to identify the row.
      ASSERT_EQ(got.size(), 1u) << c.key << " " << int(c.mods);
      EXPECT_EQ(got[0], *c.want) << c.key << " " << int(c.mods);
    } else {
      EXPECT_TRUE(got.empty()) << c.key << " " << int(c.mods);
    }
  }
}

TEST(MirrorControls, TextOfShortcutsIsNotTyped) {
  auto c = make();
  auto alt_b = records(c.handle(KeyInput{5, iw::modifier::alt, true}, 0));
  // The window reports a key press and the text it produces as separate events. Alt+B already
  // acted as the back button, so its "b" must be swallowed.
  EXPECT_TRUE(records(c.handle(TextInput{"b"}, 0)).empty());
  EXPECT_EQ(alt_b, (std::vector<iw::InputRecord>{iw::PhoneButton{iw::phone_button::back}}));
  // This press sends no record itself, but it ends the swallowing, so the text that follows goes
  // through.
  c.handle(KeyInput{4, iw::modifier::shift, true}, 1);
  EXPECT_EQ(records(c.handle(TextInput{"A"}, 1)), (std::vector<iw::InputRecord>{iw::Text{"A"}}));
  EXPECT_EQ(records(c.handle(TextInput{"typed"}, 2)), (std::vector<iw::InputRecord>{iw::Text{"typed"}}));
}

TEST(MirrorControls, ReleasesFollowSentPresses) {
  auto c = make();
  c.handle(KeyInput{41, 0, true}, 0);
  // The release carries the modifiers held at release time, here Shift, and not those of the
  // press.
  EXPECT_EQ(records(c.handle(KeyInput{41, iw::modifier::shift, false}, 1)),
            (std::vector<iw::InputRecord>{iw::Key{1, 41, iw::modifier::shift}}));
  // The key is no longer held, so a second release has nothing to match.
  EXPECT_TRUE(c.handle(KeyInput{41, 0, false}, 2).empty());
  // Pressed while locked: the release sends nothing after unlocking.
  auto locked = make(true, true);
  locked.handle(KeyInput{41, 0, true}, 0);
  locked.set_flags(true, false);
  EXPECT_TRUE(locked.handle(KeyInput{41, 0, false}, 1).empty());
  // Focus lost with a key held: reset.
  c.handle(KeyInput{40, 0, true}, 3);
  // Key 41 was released above, so key 40 alone is held here. The reset clears it, and the second
  // loss of focus finds nothing to reset.
  EXPECT_EQ(records(c.handle(FocusLost{}, 4)), (std::vector<iw::InputRecord>{iw::Reset{}}));
  EXPECT_TRUE(c.handle(FocusLost{}, 5).empty());
}

TEST(MirrorControls, ResetsWhenTheGroundChanges) {
  auto c = make();
  c.handle(ButtonDown{MouseButton::left, 500, 500}, 0);
  // The same size leaves the press open, which is why the next call still has something to reset.
  EXPECT_TRUE(c.set_picture_size(500, 1000).empty());  // unchanged
  EXPECT_EQ(records(c.set_picture_size(1000, 500)), (std::vector<iw::InputRecord>{iw::Reset{}}));
  EXPECT_FALSE(c.pointer_down());
  // The phone locks during a press: reset while control stays.
  c.handle(ButtonDown{MouseButton::left, 500, 500}, 10);
  EXPECT_EQ(records(c.set_flags(true, true)), (std::vector<iw::InputRecord>{iw::Reset{}}));
  // Control lost during a press: the press is dropped without a record.
  auto d = make();
  d.handle(ButtonDown{MouseButton::left, 500, 500}, 0);
  // A viewer may not send input, so not even a reset goes out.
  EXPECT_TRUE(d.set_flags(false, false).empty());
  EXPECT_FALSE(d.pointer_down());
}

TEST(MirrorControls, Paste) {
  // Pieces hold at most 256 bytes: 600 = 256 + 256 + 88.
  EXPECT_EQ(split_paste_text(std::string(600, 'a')),
            (std::vector<std::string>{std::string(256, 'a'), std::string(256, 'a'), std::string(88, 'a')}));
  // Pieces never split a character: 255 ASCII bytes and a two-byte character.
  EXPECT_EQ(split_paste_text(std::string(255, 'a') + "\xC3\xA9"),
            (std::vector<std::string>{std::string(255, 'a'), "\xC3\xA9"}));
  // Control characters, including the two-byte U+0085, and the invalid byte FF are removed, while
  // the tab stays. The literal is split after \xFF because the hex escape would otherwise take in
  // the b.
  EXPECT_EQ(split_paste_text("a\x01\x7F\xC2\x85\xFF" "b\tc"), (std::vector<std::string>{"ab\tc"}));
  EXPECT_TRUE(split_paste_text("\x01\x02").empty());

  auto c = make();
  // Both CRLF and a lone CR become one LF.
  auto pasted = c.paste("a\r\nb\rc");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(records(*pasted), (std::vector<iw::InputRecord>{iw::Text{"a\nb\nc"}}));
  // 8192 bytes is the largest paste accepted; one more gives nullopt.
  EXPECT_TRUE(c.paste(std::string(8192, 'x')));
  EXPECT_FALSE(c.paste(std::string(8193, 'x')));
  EXPECT_TRUE(c.paste(std::string(4096, '\r') + std::string(4096, '\n')));  // CRLF pairs shrink to 4096
  auto viewer = make(false);
  // A viewer gets an engaged result with no actions, which is distinct from the nullopt for text
  // that is too long.
  EXPECT_TRUE(viewer.paste("hello")->empty());
}

}  // namespace
}  // namespace korvane::mirror
