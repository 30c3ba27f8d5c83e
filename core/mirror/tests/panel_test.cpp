// The toolbar and the received-files panel.
#include <korvane/mirror/incoming.hpp>
#include <korvane/mirror/toolbar.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::mirror {
namespace {

namespace ms = mirror_socket;
namespace iw = input_wire;

// The button size is (height - 96) / 11, kept between 18 and 40. The 96 is 8 pixels at the top and
// bottom, ten gaps of 4 and 40 of extra group spacing. Height 300 gives 204 / 11, about 18.5,
// while 200 would give 9.5 and is raised to 18.
TEST(MirrorToolbar, LayoutFollowsTheWindowHeight) {
  struct Case {
    uint32_t height;
    double size;
  };
  for (const auto& c : {Case{1000, 40}, Case{300, (300.0 - 96) / 11}, Case{200, 18}, Case{70000, 40}}) {
    auto layout = toolbar_layout(500, c.height);
    EXPECT_DOUBLE_EQ(layout[0].size, c.size) << c.height;
    // The toolbar strip is the rightmost 48 pixels, starting at 500 - 48 = 452, and a button is
    // centred in it.
    EXPECT_DOUBLE_EQ(layout[0].x, 452 + (48 - c.size) / 2);
    EXPECT_DOUBLE_EQ(layout[0].y, 8);
    // Group gaps add up down the column: 10 pixels before button 4 and 40 before button 10. At
    // size 40 their tops are at 194 and 488.
    EXPECT_DOUBLE_EQ(layout[4].y, 8 + 4 * (c.size + 4) + 10);
    EXPECT_DOUBLE_EQ(layout[10].y, 8 + 10 * (c.size + 4) + 40);
  }
  // With the size from the formula the last button ends 8 pixels above the bottom.
  auto fit = toolbar_layout(500, 300);
  EXPECT_NEAR(fit[10].y + fit[10].size, 292, 1e-9);
  // A window narrower than the strip would put it at 30 - 48 = -18; it starts at 1 instead.
  EXPECT_DOUBLE_EQ(toolbar_layout(30, 300)[0].x, 1 + (48 - fit[0].size) / 2);
}

// Buttons are half open: the left and top edges belong to them, the right and bottom edges don't.
TEST(MirrorToolbar, HitTestEdges) {
  auto b = toolbar_layout(500, 1000)[8];  // Home
  EXPECT_EQ(toolbar_hit_test(500, 1000, b.x, b.y), 8);
  EXPECT_EQ(toolbar_hit_test(500, 1000, b.x + b.size - 0.01, b.y + b.size - 0.01), 8);
  EXPECT_EQ(toolbar_hit_test(500, 1000, b.x + b.size, b.y), kNoButton);
  EXPECT_EQ(toolbar_hit_test(500, 1000, b.x, b.y + b.size), kNoButton);
  // The height matches the button but x 100 is far left of the strip.
  EXPECT_EQ(toolbar_hit_test(500, 1000, 100, b.y + 1), kNoButton);
}

TEST(MirrorToolbar, Presses) {
  // Builds the expected result, a list with one phone button record.
  auto button = [](uint8_t n) { return Actions{SendInput{iw::PhoneButton{n}}}; };
  EXPECT_EQ(std::get<Actions>(toolbar_press(0, false, true, false)), button(iw::phone_button::lock));
  // The second argument changes what some buttons do: button 0 goes from lock to power menu, while
  // button 1 stays volume up.
  EXPECT_EQ(std::get<Actions>(toolbar_press(0, true, true, false)), button(iw::phone_button::power_menu));
  EXPECT_EQ(std::get<Actions>(toolbar_press(1, true, true, false)), button(iw::phone_button::volume_up));
  EXPECT_EQ(std::get<Actions>(toolbar_press(6, false, true, false)), button(iw::phone_button::quick_settings));
  EXPECT_EQ(std::get<Actions>(toolbar_press(9, false, true, false)), button(iw::phone_button::recent_apps));
  EXPECT_EQ(std::get<ToolbarRefusal>(toolbar_press(8, false, false, false)), ToolbarRefusal::no_control);
  EXPECT_EQ(std::get<ToolbarRefusal>(toolbar_press(8, false, true, true)), ToolbarRefusal::locked);
  // Screenshot and help act on the window itself, so neither missing control nor a locked phone
  // refuses them.
  EXPECT_EQ(std::get<Actions>(toolbar_press(4, false, false, true)), Actions{TakeScreenshot{}});
  EXPECT_EQ(std::get<Actions>(toolbar_press(10, false, false, false)), Actions{ToggleHelp{}});
  EXPECT_FALSE(toolbar_button_enabled(8, true, true));
  EXPECT_TRUE(toolbar_button_enabled(4, true, true));
  EXPECT_EQ(toolbar_icon(0).size(), 25u);
  EXPECT_EQ(toolbar_icon(8).size(), 24u);
}

// Every byte is n, so two ids match exactly when their numbers do.
ms::TransferId id(uint8_t n) {
  ms::TransferId t;
  t.fill(n);
  return t;
}
// The default of 1500 bytes is what shows as "1.5 KB" in the panel text below.
ms::Transfer offer(uint8_t n, std::string name, uint64_t size = 1500) {
  return ms::Transfer{id(n), ms::TransferOffered{size, std::move(name)}};
}

TEST(MirrorIncoming, ListAndCurrentEntry) {
  IncomingFiles files;
  // 17 offers against a limit of 16 entries, so the first one is pushed out. The number also
  // serves as the arrival time.
  for (uint8_t n = 1; n <= 17; ++n) files.apply(offer(n, "f" + std::to_string(n)), n);
  ASSERT_EQ(files.entries().size(), 16u);
  EXPECT_EQ(files.entries().front().id, id(2));  // the oldest went
  // Progress for an id that was not offered must not create an entry.
  files.apply(ms::Transfer{id(99), ms::TransferProgress{1, 2}}, 20);  // unknown id
  EXPECT_EQ(files.entries().size(), 16u);

  IncomingFiles one;
  one.apply(offer(1, "a"), 0);
  one.apply(ms::Transfer{id(1), ms::TransferCompleted{"/home/ann/Downloads/a"}}, 1000);
  // A finished transfer stays for 10000 ms from its completion at 1000, so 10999 still shows it
  // and 11000 doesn't.
  EXPECT_TRUE(one.current(10999));
  EXPECT_FALSE(one.current(11000));

  IncomingFiles two;
  two.apply(offer(1, "old"), 0);
  two.apply(offer(2, "new"), 5);
  auto cur = two.current(6);
  ASSERT_TRUE(cur);
  // The newest offer is shown and the older one is merely counted as waiting.
  EXPECT_EQ(two.entries()[cur->index].name, "new");
  EXPECT_EQ(cur->waiting, 1u);
  auto panel = panel_content(two.entries()[cur->index], "Tablet", cur->waiting);
  EXPECT_EQ(panel.lines, (std::vector<std::string>{"Tablet is sending", "\u201Cnew\u201D (1.5 KB)", "and 1 more waiting"}));
  EXPECT_EQ(panel.buttons, (std::vector<uint8_t>{panel_button::save, panel_button::dismiss}));
}

// A press changes the entry and returns what the caller has to do; monostate means there is
// nothing to do.
TEST(MirrorIncoming, ButtonsAct) {
  IncomingFiles files;
  files.apply(offer(1, "a.txt", 200), 0);
  auto accept = files.press(panel_button::save, 1);
  ASSERT_TRUE(std::holds_alternative<IncomingFiles::AcceptFile>(accept));
  EXPECT_EQ(std::get<IncomingFiles::AcceptFile>(accept).id, id(1));
  // The state changes with the press, before the phone reports anything. That is what makes the
  // second click harmless.
  EXPECT_EQ(files.entries()[0].state, IncomingFile::State::receiving);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(files.press(panel_button::save, 2)));  // a second click
  EXPECT_EQ(panel_content(files.entries()[0], "P", 0).lines[1], "0% of 200 bytes");

  files.apply(ms::Transfer{id(1), ms::TransferCompleted{"/home/ann/Downloads/a.txt"}}, 3);
  auto open = files.press(panel_button::open_folder, 4);
  ASSERT_TRUE(std::holds_alternative<IncomingFiles::OpenFolder>(open));
  EXPECT_EQ(std::get<IncomingFiles::OpenFolder>(open).folder, "/home/ann/Downloads");
  files.apply(ms::Transfer{id(1), ms::TransferCompleted{"/"}}, 5);
  // "/" has no folder part before a file name, so there is nothing to open.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(files.press(panel_button::open_folder, 6)));
  files.apply(ms::Transfer{id(1), ms::TransferCompleted{"/top"}}, 5);
  // A file directly under the root must give "/" and not an empty folder name.
  EXPECT_EQ(std::get<IncomingFiles::OpenFolder>(files.press(panel_button::open_folder, 6)).folder, "/");
  files.press(panel_button::dismiss, 7);
  EXPECT_TRUE(files.entries().empty());
}

TEST(MirrorIncoming, Texts) {
  struct Size {
    uint64_t bytes;
    const char* text;
  };
  // Units step by 1000. Below 10 there is one decimal, cut and not rounded, so 1999999 is "1.9
  // MB". From 10 up there is none, and TB is the largest unit, hence "5000 TB".
  for (const auto& s : {Size{999, "999 bytes"}, Size{1000, "1.0 KB"}, Size{1500, "1.5 KB"}, Size{1999999, "1.9 MB"},
                        Size{12345678, "12 MB"}, Size{5'000'000'000'000'000ull, "5000 TB"}}) {
    EXPECT_EQ(format_byte_size(s.bytes), s.text);
  }
  IncomingFile f;
  // Names over 36 characters keep the first 24 and the last 11 around an ellipsis, 36 in all. The
  // two m's in the middle are what goes, and the ending stays readable.
  f.name = std::string(24, 'a') + std::string(2, 'm') + std::string(11, 'z');  // 37 characters
  EXPECT_EQ(panel_content(f, "P", 0).lines[1],
            "\u201C" + std::string(24, 'a') + "\u2026" + std::string(11, 'z') + "\u201D (0 bytes)");
  // Exactly 36 characters still fit and are shown whole.
  f.name = std::string(36, 'b');
  EXPECT_EQ(panel_content(f, "P", 0).lines[1], "\u201C" + std::string(36, 'b') + "\u201D (0 bytes)");
  f.state = IncomingFile::State::receiving;
  f.size = 3;
  // The hundredfold of this doesn't fit in 64 bits. The expected value is that of a product
  // stopped at UINT64_MAX and then divided by 3; a wrapped product would give a different number.
  f.received = UINT64_MAX;
  EXPECT_EQ(panel_content(f, "P", 0).lines[1], std::to_string(UINT64_MAX / 3) + "% of 3 bytes");
  f.state = IncomingFile::State::failed;
  EXPECT_EQ(panel_content(f, "P", 0).lines, (std::vector<std::string>{"\u201C" + f.name + "\u201D", "did not arrive"}));
}


// Puts a script named xdg-open in a temporary folder at the front of PATH and checks the arguments
// it was started with.
TEST(MirrorIncoming, OpenFolderRunsXdgOpen) {
  namespace fs = std::filesystem;
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/mirror-open-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path log = dir / "args";
  {
    // The inner block closes the file before it is run. An open stream could leave the script
    // unwritten or make the system refuse to execute it.
    std::ofstream script(dir / "xdg-open");
    // The script writes to a .part file and renames it, so once the log exists it is complete.
    // Each argument is followed by "|", which makes the number of arguments visible.
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > " << log.string() << ".part && mv " << log.string() << ".part "
           << log.string() << "\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  open_folder((dir / "not-there").string());  // not a folder: nothing starts
  open_folder(dir.string());
  // Waits up to 200 x 10 ms = 2 seconds, as the script may finish after open_folder has returned.
  for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(log);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One path and one bar: the folder was passed as a single argument with nothing after it.
  EXPECT_EQ(args, dir.string() + "|");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::mirror
