// The watcher and the owner on a private Xvfb, against real X clients: xclip, and a python-xlib
// owner for the behaviour xclip cannot show.
#include <korvane/session_agent/x11.hpp>

#include "x_owner.hpp"
#include "x_support.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>

namespace {

using namespace korvane::session_agent;
using namespace std::chrono_literals;
using x_test::Process;
using x_test::Xvfb;

using Kind = SelectionRead::Kind;

Process python_owner(const std::string& json) { return x_test::python_owner(json, ::testing::TempDir()); }
using x_test::target;

Process xclip_in(const base::Bytes& data, const char* type = nullptr) {
  std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
  if (type) argv.insert(argv.end(), {"-t", type});
  Process p(argv, true, false);
  p.write_stdin(data);
  p.close_stdin();
  return p;
}

// What `xclip -o -t TYPE` reads from the clipboard, and its exit status.
std::pair<base::Bytes, int> xclip_out(const char* type) {
  Process p({"xclip", "-selection", "clipboard", "-o", "-t", type}, false, true);
  return p.finish();
}

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// A display number no X server of this machine answers on (another test's or a user's may hold
// any fixed number).
std::string unreachable_display() {
  for (int n = 4711;; ++n) {
    const std::string name = ":" + std::to_string(n);
    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
    const bool reached = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    if (!reached) return name;
  }
}

TEST(X11Open, DisplayErrors) {
  {
    Xvfb x(false);
    auto w = SelectionWatcher::open("CLIPBOARD");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(error_text(w.error()), "display does not offer the XFixes extension");
    auto o = SelectionOwner::start("CLIPBOARD");  // the owner needs no XFixes
    EXPECT_TRUE(o.has_value()) << error_text(o.error());
  }
  ::setenv("DISPLAY", unreachable_display().c_str(), 1);
  auto w = SelectionWatcher::open("CLIPBOARD");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(error_text(w.error()), "no reachable X display");
  EXPECT_EQ(SelectionOwner::start("CLIPBOARD").error(), DisplayError::no_display);
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    WatcherTimings t;
    t.image_wait = 1000ms;
    auto w = SelectionWatcher::open("CLIPBOARD", nullptr, t);
    ASSERT_TRUE(w.has_value());
    watcher = std::move(w).value();
  }
  SelectionRead next() {
    auto r = watcher->next_selection_change();
    if (!r) throw std::runtime_error(std::string(error_text(r.error())));
    return std::move(r).value();
  }
  Xvfb x;
  std::unique_ptr<SelectionWatcher> watcher;
};

TEST_F(Watcher, TextLimitsAndHints) {
  std::string longest;
  while (longest.size() < kMaxText) longest += "\xc3\xa9";  // 32768 bytes of "é"
  struct Case {
    const char* name;
    std::function<Process()> owner;
    Kind kind;
    std::string text;
  };
  const std::string hint = "x-kde-passwordManagerHint";
  const Case cases[] = {
      {"xclip text", [] { return xclip_in(bytes("hello, world")); }, Kind::text, "hello, world"},
      {"32768 bytes", [&] { return xclip_in(bytes(longest)); }, Kind::text, longest},
      {"32769 bytes", [&] { return xclip_in(bytes(longest + "a")); }, Kind::unreadable, ""},
      {"not UTF-8", [] { return xclip_in(bytes("caf\xe9")); }, Kind::unreadable, ""},
      {"secret hint with white space",
       [&] {
         return python_owner("{\"targets\": {" + target("UTF8_STRING", "UTF8_STRING", bytes("pw")) + ", " +
                             target(hint, "STRING", bytes(" secret\n")) + "}}");
       },
       Kind::unreadable, ""},
      {"Secret is no hint",
       [&] {
         return python_owner("{\"targets\": {" + target("UTF8_STRING", "UTF8_STRING", bytes("pw")) + ", " +
                             target(hint, "STRING", bytes("Secret")) + "}}");
       },
       Kind::text, "pw"},
      {"TARGETS refused: neither text nor image",
       [&] {
         return python_owner("{\"answer_targets\": false, \"targets\": {" +
                             target("UTF8_STRING", "UTF8_STRING", bytes("plain")) + ", " +
                             target("image/png", "image/png", x_test::png_bytes(100)) + "}}");
       },
       Kind::unreadable, ""},
      {"TARGETS refused, image only",
       [&] {
         return python_owner("{\"answer_targets\": false, \"targets\": {" +
                             target("image/png", "image/png", x_test::png_bytes(100)) + "}}");
       },
       Kind::unreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process owner = c.owner();
    auto r = next();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(Watcher, ImagesInOnePieceAndByIncr) {
  const base::Bytes small = x_test::png_bytes(5000);
  const base::Bytes large = x_test::png_bytes(300000);
  // Above xclip's threshold for one piece (about 1 MiB on Xvfb): it answers the text request by
  // INCR too, and serves nothing else until that transfer ends.
  const base::Bytes xclip_incr = x_test::png_bytes(3u << 20);
  base::Bytes gif = bytes("GIF89a and more");
  const base::Bytes largest = x_test::png_bytes(kMaxImage);
  const base::Bytes too_large = x_test::png_bytes(kMaxImage + 1);
  struct Case {
    const char* name;
    std::function<Process()> owner;
    Kind kind;
    base::Bytes image;
  };
  const Case cases[] = {
      {"xclip one piece", [&] { return xclip_in(small, "image/png"); }, Kind::image, small},
      {"xclip by INCR", [&] { return xclip_in(xclip_incr, "image/png"); }, Kind::image, xclip_incr},
      {"INCR in chunks",
       [&] { return python_owner("{\"targets\": {" + target("image/png", "image/png", large, 65536) + "}}"); },
       Kind::image, large},
      {"not PNG in one piece",
       [&] { return python_owner("{\"targets\": {" + target("image/png", "image/png", gif) + "}}"); },
       Kind::unreadable, {}},
      {"not PNG by INCR",
       [&] { return python_owner("{\"targets\": {" + target("image/png", "image/png", gif, 4) + "}}"); },
       Kind::unreadable, {}},
      {"INCR pausing beyond the chunk wait",
       [&] { return python_owner("{\"targets\": {" + target("image/png", "image/png", large, 65536, 1500) + "}}"); },
       Kind::unreadable, {}},
      {"INCR of the largest image",
       [&] { return python_owner("{\"targets\": {" + target("image/png", "image/png", largest, 200000) + "}}"); },
       Kind::image, largest},
      {"INCR one byte over the largest image",
       [&] { return python_owner("{\"targets\": {" + target("image/png", "image/png", too_large, 200000) + "}}"); },
       Kind::unreadable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process owner = c.owner();
    auto r = next();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_TRUE(r.image == c.image) << r.image.size();
  }
}

// A whole read has one limit: an INCR owner whose every chunk comes within the chunk wait is
// given up when the read's limit is reached, and a copy after it is read as usual.
TEST_F(Watcher, ATrickleIsGivenUpAtTheReadLimit) {
  WatcherTimings t;
  t.image_wait = 1000ms;
  t.read_limit = 2000ms;
  watcher.reset();
  watcher = SelectionWatcher::open("CLIPBOARD", nullptr, t).value();
  auto started = std::chrono::steady_clock::now();
  Process trickle =
      python_owner("{\"targets\": {" + target("image/png", "image/png", x_test::png_bytes(64), 1, 700, true) + "}}");
  EXPECT_EQ(next().kind, Kind::unreadable);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 3500ms);
  Process other = xclip_in(bytes("next"));
  EXPECT_EQ(next().text, "next");
}

// A read that ends before its owner is done with it (a conversion not yet answered, an INCR
// transfer not at its end) still follows the owner to the end while the watcher waits for the
// next copy: a late answer never meets a destroyed window, and a transfer is read to its end.
TEST_F(Watcher, AReadGivenUpIsStillFollowedToItsEnd) {
  WatcherTimings t;
  t.small_wait = 300ms;
  t.image_wait = 1000ms;
  t.read_limit = 2000ms;
  watcher.reset();
  watcher = SelectionWatcher::open("CLIPBOARD", nullptr, t).value();
  auto in_background = [&] { return std::async(std::launch::async, [&] { return next(); }); };
  {
    SCOPED_TRACE("xclip answering after the read gave up");
    Process late = xclip_in(bytes("answered late"));
    for (int i = 0; i < 100 && xclip_out("UTF8_STRING").first != bytes("answered late"); ++i)
      std::this_thread::sleep_for(20ms);
    ::kill(late.pid(), SIGSTOP);
    EXPECT_EQ(next().kind, Kind::unreadable);  // every conversion timed out
    auto pending = in_background();
    ::kill(late.pid(), SIGCONT);
    std::this_thread::sleep_for(300ms);
    auto [got, status] = xclip_out("UTF8_STRING");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(base::as_text(got), "answered late");
    Process after = xclip_in(bytes("after"));
    EXPECT_EQ(pending.get().text, "after");
  }
  {
    SCOPED_TRACE("INCR transfer beyond the read limit");
    // Eight chunks of one byte, 700 ms apart: the read gives up after 2 s, the transfer ends at
    // about 5 s.
    Process trickle =
        python_owner("{\"targets\": {" + target("image/png", "image/png", x_test::png_bytes(8), 1, 700, true) + "}}");
    EXPECT_EQ(next().kind, Kind::unreadable);
    auto pending = in_background();
    EXPECT_EQ(trickle.read_line(8000ms), "finished 8");
    Process after = xclip_in(bytes("after the trickle"));
    EXPECT_EQ(pending.get().text, "after the trickle");
  }
}

TEST_F(Watcher, OwnOwnerWindowIsIgnored) {
  auto owner = SelectionOwner::start("CLIPBOARD");
  ASSERT_TRUE(owner.has_value());
  watcher->set_own_owner_window(owner.value()->window());
  ASSERT_TRUE(owner.value()->set_clipboard_content(TextContent{"ours"}, false).has_value());
  Process other = xclip_in(bytes("theirs"));
  auto r = next();  // the agent's own change is skipped
  EXPECT_EQ(r.kind, Kind::text);
  EXPECT_EQ(r.text, "theirs");
}

class Owner : public ::testing::Test {
 protected:
  void SetUp() override {
    OwnerOptions o;
    o.forget_after = 400ms;
    auto s = SelectionOwner::start("CLIPBOARD", nullptr, o);
    ASSERT_TRUE(s.has_value());
    owner = std::move(s).value();
  }
  Xvfb x;
  std::shared_ptr<SelectionOwner> owner;
};

TEST_F(Owner, ServesTextTargets) {
  const std::string text = "h\xc3\xa9llo \xe2\x82\xac";  // "héllo €"
  for (bool sensitive : {false, true}) {
    SCOPED_TRACE(sensitive ? "sensitive" : "plain");
    auto g = owner->set_clipboard_content(TextContent{text}, sensitive);
    ASSERT_TRUE(g.has_value());
    std::string expected = "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\ntext/plain\nTEXT\nSTRING\n";
    if (sensitive) expected += "x-kde-passwordManagerHint\n";
    auto [targets, st] = xclip_out("TARGETS");
    EXPECT_EQ(base::as_text(targets), expected);
    for (const char* t : {"UTF8_STRING", "TEXT", "text/plain;charset=utf-8", "text/plain"})
      EXPECT_EQ(base::as_text(xclip_out(t).first), text) << t;
    EXPECT_EQ(base::as_text(xclip_out("STRING").first), "h\xe9llo ?");
    auto [hint, hint_status] = xclip_out("x-kde-passwordManagerHint");
    if (sensitive) EXPECT_EQ(base::as_text(hint), "secret");
    else EXPECT_NE(hint_status, 0);
    EXPECT_NE(xclip_out("image/png").second, 0);
  }
}

TEST_F(Owner, ServesImagesWholeOrByIncr) {
  for (size_t n : {size_t{1000}, kIncrChunk, kIncrChunk + 1, size_t{4u << 20}}) {
    SCOPED_TRACE(n);
    auto png = std::make_shared<const base::Bytes>(x_test::png_bytes(n));
    ASSERT_TRUE(owner->set_clipboard_content(ImageContent{png}, false).has_value());
    EXPECT_EQ(base::as_text(xclip_out("TARGETS").first), "TARGETS\nimage/png\n");
    auto [got, st] = xclip_out("image/png");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == *png) << got.size();
  }
}

// How a requestor sees the image arrive: whole up to one chunk, else INCR in chunks of 262,144
// bytes ending with an empty one.
TEST_F(Owner, IncrChunkSequence) {
  struct Case {
    size_t size;
    const char* seen;
  };
  for (const Case& c : {Case{kIncrChunk, "whole 262144\n"}, Case{kIncrChunk + 1, "INCR 262145\n262144\n1\n0\n"},
                        Case{2 * kIncrChunk, "INCR 524288\n262144\n262144\n0\n"}}) {
    SCOPED_TRACE(c.size);
    auto png = std::make_shared<const base::Bytes>(x_test::png_bytes(c.size));
    ASSERT_TRUE(owner->set_clipboard_content(ImageContent{png}, false).has_value());
    Process requestor({KORVANE_SYSTEM_PYTHON, std::string(KORVANE_SESSION_AGENT_TESTS_DIR) + "/x_requestor.py",
                       std::getenv("DISPLAY"), "image/png"},
                      false, true);
    auto [out, status] = requestor.finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(base::as_text(out), c.seen);
  }
}

TEST_F(Owner, PendingImageQueueTriggerAndAnswers) {
  std::atomic<int> calls{0};
  auto trigger = std::make_shared<std::function<void()>>([&] { ++calls; });
  auto g = owner->set_clipboard_content(PendingImageContent{trigger}, false);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(base::as_text(xclip_out("TARGETS").first), "TARGETS\nimage/png\n");
  std::vector<Process> readers;
  for (int i = 0; i < 9; ++i) {
    readers.emplace_back(std::vector<std::string>{"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, false,
                         true);
    std::this_thread::sleep_for(150ms);  // keeps the requests in this order
  }
  EXPECT_EQ(calls.load(), 1);
  auto [first, first_status] = readers[0].finish();  // pushed out by the ninth
  EXPECT_NE(first_status, 0);
  EXPECT_FALSE(owner->provide_image(g.value() + 1, std::make_shared<base::Bytes>(x_test::png_bytes(10))));
  auto png = std::make_shared<const base::Bytes>(x_test::png_bytes(300000));
  EXPECT_TRUE(owner->provide_image(g.value(), png));
  for (int i = 1; i < 9; ++i) {
    auto [got, st] = readers[i].finish();
    EXPECT_EQ(st, 0) << i;
    EXPECT_TRUE(got == *png) << i;
  }
}

TEST_F(Owner, AbandonAndSelectionClearRefuseWaitingRequests) {
  std::atomic<int> calls{0};
  auto trigger = std::make_shared<std::function<void()>>([&] { ++calls; });
  auto g = owner->set_clipboard_content(PendingImageContent{trigger}, false).value();
  auto reader = [] {
    return Process({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, false, true);
  };
  {
    Process a = reader();
    std::this_thread::sleep_for(300ms);
    owner->abandon_pending_image(g);
    EXPECT_NE(a.finish().second, 0);
  }
  {
    Process b = reader();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 2);  // after abandoning, the next request fetches again
    Process c = reader();
    std::this_thread::sleep_for(300ms);
    Process other = xclip_in(bytes("taken"));  // SelectionClear
    EXPECT_NE(b.finish().second, 0);
    EXPECT_NE(c.finish().second, 0);
    EXPECT_EQ(base::as_text(xclip_out("UTF8_STRING").first), "taken");
  }
  EXPECT_FALSE(owner->provide_image(g, std::make_shared<base::Bytes>(x_test::png_bytes(10))));

  // New content refuses the requests still waiting for the pending image it replaced.
  auto g2 = owner->set_clipboard_content(PendingImageContent{trigger}, false).value();
  Process d = reader();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(owner->set_clipboard_content(TextContent{"newer"}, false).has_value());
  EXPECT_NE(d.finish().second, 0);
  EXPECT_FALSE(owner->provide_image(g2, std::make_shared<base::Bytes>(x_test::png_bytes(10))));
}

// A copy set right after a forget gave the selection up stays on the clipboard. The server is
// grabbed by another client meanwhile, so that the forget's request for no owner and the new
// copy's request for ownership reach it together, in that order; the clear the first one causes
// arrives after the agent owns the selection again.
TEST_F(Owner, ACopyRightAfterAForgetKeepsTheSelection) {
  xcb_connection_t* grabber = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(grabber), 0);
  auto sync = [&] { std::free(xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr)); };
  ASSERT_TRUE(owner->set_clipboard_content(TextContent{"pw"}, true).has_value());
  std::this_thread::sleep_for(100ms);
  xcb_grab_server(grabber);
  sync();
  std::this_thread::sleep_for(900ms);  // the forget, due at 400 ms, has given the selection up
  auto next = std::async(std::launch::async, [&] { return owner->set_clipboard_content(TextContent{"next"}, false); });
  std::this_thread::sleep_for(300ms);
  xcb_ungrab_server(grabber);
  sync();
  EXPECT_TRUE(next.get().has_value());
  auto [got, status] = xclip_out("UTF8_STRING");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(base::as_text(got), "next");
  xcb_disconnect(grabber);
}

TEST_F(Owner, SensitiveCopiesAreForgottenUnlessReplaced) {
  ASSERT_TRUE(owner->set_clipboard_content(TextContent{"first"}, true).has_value());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(owner->set_clipboard_content(TextContent{"second"}, false).has_value());
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(base::as_text(xclip_out("UTF8_STRING").first), "second");

  ASSERT_TRUE(owner->set_clipboard_content(TextContent{"pw"}, true).has_value());
  EXPECT_EQ(base::as_text(xclip_out("UTF8_STRING").first), "pw");
  std::this_thread::sleep_for(700ms);
  auto [got, status] = xclip_out("UTF8_STRING");
  EXPECT_NE(status, 0);  // no owner any more
  EXPECT_TRUE(got.empty());
}

}  // namespace
