/*
 * Runs the whole event loop over a scripted window and checks what comes out. Each pass delivers
 * one batch of window events along with whatever the test queued as daemon events or stored as a
 * picture. The results are then read from the request channel, the notice, the printed lines and
 * the calls the window recorded. The clock is the window's own counter, so delays are scripted and
 * take no real time.
 */
#include "fake_window.hpp"

#include <korvane/mirror/event_loop.hpp>
#include <korvane/mirror/text.hpp>

#include <gtest/gtest.h>

namespace korvane::mirror {
namespace {

namespace ms = mirror_socket;
namespace iw = input_wire;
namespace we = window_event;
using testing::FakeWindow;

// One event loop over a fake window, with its channels' other ends.
struct Rig {
  FakeWindow window;
  // The test sends daemon events into ui and the loop reads them from ui_rx. Requests run the
  // other way, from requests_tx to requests.
  Channel<MirrorUiEvent>::Sender ui;
  Channel<MirrorUiEvent>::Receiver ui_rx;
  Channel<MirrorWindowRequest>::Sender requests_tx;
  Channel<MirrorWindowRequest>::Receiver requests;
  PictureSlot slot;
  // May be null when no UI font is installed. The loop is still built then, and the panel test
  // skips itself.
  std::unique_ptr<UiFont> font = load_ui_font();
  std::vector<std::string> printed;
  std::vector<std::string> opened;
  // Declared last so that it is destroyed first, while the font and the members its callbacks use
  // still exist. It is optional because it can't be built until the constructor body has made the
  // channels.
  std::optional<EventLoop> loop;

  explicit Rig(bool control = true, bool report = false) {
    auto [a, b] = Channel<MirrorUiEvent>::make();
    ui = std::move(a);
    ui_rx = std::move(b);
    auto [c, d] = Channel<MirrorWindowRequest>::make();
    requests_tx = std::move(c);
    requests = std::move(d);
    // The callbacks capture this and the font is passed as a plain pointer, so a Rig has to stay
    // at the address where it was built.
    LoopIo io{window, ui_rx, slot, requests_tx, font.get(), [this] { return window.now; }, [] { return uint64_t{5}; },
              report, [this](const std::string& line) { printed.push_back(line); }, std::nullopt,
              [this](const std::string& folder) { opened.push_back(folder); }};
    loop.emplace(std::move(io), ms::ScreenInfo{"Tablet", 500, 1000, control});
  }
  // Queues one batch and runs the single pass that consumes it. The result has a value when the
  // session ended in that pass.
  std::optional<MirrorEndReason> pass(uint64_t advance, std::vector<WindowEvent> events) {
    window.script(advance, std::move(events));
    return loop->run_pass();
  }
  // Drains the channel, so each call returns what was sent since the one before.
  std::vector<MirrorWindowRequest> sent() {
    std::vector<MirrorWindowRequest> out;
    while (auto r = requests.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::string notice() const { return loop->state().notice ? loop->state().notice->text : ""; }
};

// A plain black picture: luma 16 and chroma 128. The rows have no padding and the chroma planes
// are halved both ways, so even sizes are expected.
Picture picture(uint32_t w, uint32_t h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.luma_stride = w;
  p.chroma_stride = w / 2;
  p.y.assign(size_t{w} * h, 16);
  p.u.assign(size_t{w / 2} * (h / 2), 128);
  p.v = p.u;
  return p;
}

TEST(MirrorLoop, DroppedFiles) {
  Rig rig;
  std::vector<WindowEvent> drops;
  for (int i = 0; i < 40; ++i) drops.push_back(we::Dropped{"/f" + std::to_string(i)});
  // All 40 drops arrive in one batch and must become a single request, cut to 32 paths.
  rig.pass(1, drops);
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<ms::SendFilesRequest>(sent[0]).paths.size(), 32u);
  EXPECT_EQ(rig.notice(), "Only the first 32 files are sent");
  // The notice about sending waits for this reply; the request alone doesn't show it.
  rig.ui.send(ms::SendFilesResult{false, 32});
  rig.pass(1, {});
  EXPECT_EQ(rig.notice(), "Sending 32 file(s) to the phone");
  // A list the socket cannot carry is not queued, and the user is told.
  rig.pass(1, {we::Dropped{"/ok"}, we::Dropped{"/bad\ttab"}});
  // The tab in one path rejects the whole list, so "/ok" isn't sent either.
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.notice(), "Those files cannot be sent");
}

TEST(MirrorLoop, ToolbarAndShortcutsWithoutControl) {
  Rig rig(false);
  auto home = toolbar_layout(rig.window.width, rig.window.height)[8];
  auto shot = toolbar_layout(rig.window.width, rig.window.height)[4];
  // An offset of 2 pixels is inside the button, whose top left corner is at home.x, home.y.
  rig.pass(1, {we::ButtonDown{1, home.x + 2, home.y + 2}});
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.notice(), "View only - control is off on the phone");
  rig.window.mods = iw::modifier::alt;
  rig.pass(1, {we::Key{5, true}});  // Alt+B
  EXPECT_TRUE(rig.sent().empty());
  rig.pass(1, {we::ButtonDown{1, shot.x + 2, shot.y + 2}});
  // The screenshot button works without control. It is turned down here just because no picture
  // has arrived.
  EXPECT_EQ(rig.notice(), "Nothing to save yet");
  EXPECT_EQ(rig.window.titles.back(), "Tablet - KorVane - View only");
  // F11 twice: full screen and back.
  rig.window.mods = 0;
  rig.pass(1, {we::Key{68, true}});
  rig.pass(1, {we::Key{68, true}});
  EXPECT_EQ(rig.window.fullscreen_calls, (std::vector<bool>{true, false}));
}

TEST(MirrorLoop, ControlsReachThePhone) {
  Rig rig;
  rig.window.mods = iw::modifier::alt;
  rig.pass(1, {we::Key{5, true}, we::Key{5, false}});  // Alt+B
  rig.window.mods = iw::modifier::ctrl;
  rig.window.clipboard = std::string(600, 'x');
  rig.pass(1, {we::Key{25, true}});  // Ctrl+V
  std::vector<size_t> texts;
  auto sent = rig.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::get<ms::InputRequest>(sent[0]).record, iw::InputRecord(iw::PhoneButton{iw::phone_button::back}));
  // std::get throws on another type, so this loop also proves that everything after the back
  // button is text, with no key record for Ctrl+V itself.
  for (size_t i = 1; i < sent.size(); ++i) texts.push_back(std::get<iw::Text>(std::get<ms::InputRequest>(sent[i]).record).text.size());
  EXPECT_EQ(texts, (std::vector<size_t>{256, 256, 88}));
  // 9000 bytes is over the 8192 byte paste limit, so nothing is sent, not even the first pieces.
  rig.window.clipboard = std::string(9000, 'x');
  rig.pass(1, {we::Key{25, true}});
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.notice(), "That is too much to type \u2014 send it as a file");

  // A toolbar click never becomes a tap; Ctrl+wheel pinches, Shift+wheel scrolls sideways.
  auto back = toolbar_layout(rig.window.width, rig.window.height)[7];
  rig.window.mods = 0;
  rig.pass(1, {we::ButtonDown{1, back.x + 1, back.y + 1}, we::ButtonUp{1, back.x + 1, back.y + 1}});
  sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<ms::InputRequest>(sent[0]).record, iw::InputRecord(iw::PhoneButton{iw::phone_button::back}));
  // Places the pointer on the picture, because wheel events have no position. Without a press the
  // motion sends no record, which is why just two requests are expected below.
  rig.pass(1, {we::Motion{250, 500}});
  rig.window.mods = iw::modifier::ctrl;
  rig.pass(1, {we::Wheel{0, 1}});
  rig.window.mods = iw::modifier::shift;
  rig.pass(1, {we::Wheel{0, 1}});
  sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<iw::Pinch>(std::get<ms::InputRequest>(sent[0]).record));
  // One vertical step with Shift arrives as 120 units of horizontal scroll.
  EXPECT_EQ(std::get<iw::Scroll>(std::get<ms::InputRequest>(sent[1]).record).horizontal, 120);
}

TEST(MirrorLoop, PressTimingSetsTheWait) {
  Rig rig;
  rig.pass(1, {});
  rig.pass(1, {we::ButtonDown{1, 250, 500}});
  rig.pass(10, {});
  rig.pass(10, {we::ButtonUp{1, 250, 500}});
  rig.pass(100, {});
  // The wait is chosen before the batch arrives. The second wait is still 100 although it brings
  // the press, the two waits during the press are 10, and the one after the release is back to
  // 100.
  EXPECT_EQ(rig.window.waits, (std::vector<int>{100, 100, 10, 10, 100}));
}

TEST(MirrorLoop, PicturesAndTheReport) {
  Rig rig(true, true);
  rig.slot.store(picture(500, 1000));
  rig.pass(1, {});
  rig.slot.store(picture(500, 1000));
  rig.pass(1, {});
  rig.slot.store(picture(1000, 500));  // the phone turned
  rig.pass(1, {});
  // Three pictures but two lines, since the report prints a picture when its size changes.
  EXPECT_EQ(rig.printed, (std::vector<std::string>{"korvane-mirror: picture 500x1000", "korvane-mirror: picture 1000x500"}));
  // The window keeps its height and takes the new aspect.
  ASSERT_EQ(rig.window.sizes.size(), 1u);
  // The aspect 1000:500 needs twice the height as width, plus the 48 pixel toolbar strip: 2048 x
  // 1000 here. The first picture already fitted, so this is the one resize.
  EXPECT_EQ(rig.window.sizes[0], (std::pair<uint32_t, uint32_t>{2 * rig.window.height + 48, rig.window.height}));
  // A texture is created for each of the two sizes, while all three pictures are uploaded.
  EXPECT_EQ(rig.window.textures, 2);
  EXPECT_EQ(rig.window.uploads, 3);
}

TEST(MirrorLoop, DaemonEvents) {
  Rig rig;
  rig.ui.send(ms::State{true, false, false});
  rig.pass(1, {});
  EXPECT_EQ(rig.window.titles.back(), "Tablet - KorVane - Locked");
  rig.ui.send(ms::ControlEnded{});
  rig.pass(1, {});
  // View only replaces Locked in the title, although no newer state cleared the lock.
  EXPECT_EQ(rig.window.titles.back(), "Tablet - KorVane - View only");
  EXPECT_EQ(rig.notice(), "Control ended \u2014 view only");
  // The pass in which the session ends is completed; a later cause overwrites.
  rig.ui.send(ms::Ended{2});
  EXPECT_EQ(rig.pass(1, {}), 2);
  Rig closing;
  closing.ui.send(UiDisconnected{});
  // Quit alone ends with 9, as the next case shows. Here the lost channel is the cause that
  // remains.
  EXPECT_EQ(closing.pass(1, {we::Quit{}}), 11);
  Rig quitting;
  EXPECT_EQ(quitting.pass(1, {we::Quit{}, we::Key{58, true}}), 9);
  // The key came after Quit in the same batch and was still handled.
  EXPECT_TRUE(quitting.loop->state().help);
}

TEST(MirrorLoop, ReceivedFilesPanel) {
  Rig rig;
  // The panel's buttons can't be tested without a font to lay out their text.
  if (!rig.font) GTEST_SKIP() << "no UI font installed";
  ms::TransferId id;
  id.fill(3);
  rig.ui.send(ms::Transfer{id, ms::TransferOffered{2048, "notes.txt"}});
  rig.pass(1, {});
  // The panel shows "Save to Downloads" and "Dismiss"; a click on the first accepts the file.
  auto buttons = rig.loop->panel_buttons();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].code, panel_button::save);
  // The window is 1000 high, so the buttons sit near its bottom edge.
  EXPECT_GT(buttons[0].y, 900);
  auto click = [&](const PanelButtonRect& b) {
    // Aims at the middle of the button; dividing by 2.0 keeps the half pixel.
    return we::ButtonDown{1, b.x + b.w / 2.0, b.y + b.h / 2.0};
  };
  rig.pass(1, {click(buttons[0])});
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);  // no tap reached the phone
  EXPECT_EQ(std::get<ms::AcceptFileRequest>(sent[0]).id, id);
  // The saved path decides the folder opened below: "/tmp/notes.txt" gives "/tmp".
  rig.ui.send(ms::Transfer{id, ms::TransferCompleted{"/tmp/notes.txt"}});
  rig.pass(1, {});
  buttons = rig.loop->panel_buttons();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].code, panel_button::open_folder);
  rig.pass(1, {click(buttons[0])});
  EXPECT_EQ(rig.opened, (std::vector<std::string>{"/tmp"}));
  // Ten seconds later the panel is gone.
  rig.pass(10000, {});
  EXPECT_TRUE(rig.loop->panel_buttons().empty());
}

}  // namespace
}  // namespace korvane::mirror
