// The input stream of a mirror session between two transports on loopback: the viewer's window
// records go through the viewer's sender and the shown side's reader into the gesture
// recogniser, whose actions a consumer thread takes as a platform would; the status flags come
// back to the window. Hostile records end the stream with everything held released, and a flood
// ends it at the first record beyond the buckets.
#include "test_hosts.hpp"
#include "loopback_node.hpp"

#include <korvane/mirror_service/input_path.hpp>
#include <korvane/transport_quic/live.hpp>

#include <async/task.hpp>

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace korvane::mirror_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
namespace tq = transport_quic;
namespace iw = input_wire;
using testing::InputConsumer;

const Bytes kKey(32, 0x3c);
constexpr uint32_t kInputSalt = 0x0a0b0c0d, kStatusSalt = 0x01010202;
const SessionId kSession = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// A 1080x2400 phone shown as an 864x1920 picture.
constexpr uint32_t kPhoneW = 1080, kPhoneH = 2400;
constexpr uint16_t kPicW = 864, kPicH = 1920;

InputChannel channel() { return {base::SecretBytes(kKey), kInputSalt, kStatusSalt}; }

std::string describe(const std::vector<input::GestureAction>& actions) {
  std::ostringstream out;
  for (const auto& a : actions) {
    if (auto* t = std::get_if<input::Touch>(&a)) {
      for (const auto& p : t->points)
        out << "touch " << int(p.pointer_id) << " " << int(p.action) << " " << std::lround(p.x) << " "
            << std::lround(p.y) << "\n";
    } else if (auto* s = std::get_if<input::ScrollBy>(&a)) {
      out << "scroll " << std::lround(s->x) << " " << std::lround(s->y) << " " << std::lround(s->dx) << " "
          << std::lround(s->dy) << "\n";
    } else if (auto* z = std::get_if<input::Zoom>(&a)) {
      out << "zoom " << z->amount << "\n";
    } else {
      const auto& pa = std::get<input::Platform>(a).action;
      if (auto* b = std::get_if<input::ButtonPress>(&pa)) out << "button " << int(b->button) << "\n";
      if (auto* x = std::get_if<input::TypeText>(&pa)) out << "text " << x->text << "\n";
      if (auto* k = std::get_if<input::KeyEvent>(&pa))
        out << "key " << k->key_code << " " << k->meta_state << (k->pressed ? " down" : " up") << "\n";
    }
  }
  return out.str();
}

std::string touch_line(uint8_t id, uint8_t action, uint16_t x, uint16_t y) {
  const auto m = input::map_point(x, y, kPicW, kPicH, kPhoneW, kPhoneH);
  std::ostringstream out;
  out << "touch " << int(id) << " " << int(action) << " " << std::lround(m.x) << " " << std::lround(m.y) << "\n";
  return out.str();
}

iw::Pointer pointer(uint8_t action, uint8_t id, uint16_t x, uint16_t y) { return {action, id, x, y, kPicW, kPicH}; }

using Node = tq::test::LoopbackNode;

// The shown side's half of the run loop, for these tests: every input stream gets a reader on
// the one input state.
struct Shown {
  std::mutex mu;
  std::vector<async::JoinHandle<InputEnd>> readers;
  // When set, streams are kept as they come, for a test to play the shown side by hand.
  std::atomic<bool> by_hand{false};
  std::vector<p2p::StreamPtr> streams;
  p2p::StreamPtr stream(size_t i) {
    std::lock_guard lock(mu);
    return i < streams.size() ? streams[i] : nullptr;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return readers.size();
  }
  // How reader i ended (its result is taken once and kept).
  std::optional<InputEnd> ended(size_t i) {
    std::lock_guard lock(mu);
    if (ends.size() <= i) ends.resize(i + 1);
    if (ends[i]) return ends[i];
    if (i >= readers.size() || !readers[i].is_finished()) return std::nullopt;
    auto r = readers[i].try_join();
    if (r && *r) ends[i] = **r;
    return ends[i];
  }
  std::vector<std::optional<InputEnd>> ends;
};

class MirrorInput : public ::testing::Test {
 protected:
  void start_node(Node& n, const Node& other) { tq::test::start_loopback(loop, n, {other.trusted()}); }
  void SetUp() override {
    start_node(shown_node, viewer_node);
    start_node(viewer_node, shown_node);
    ASSERT_TRUE(loop.run(viewer_node.h().ensure_connected(shown_node.key.device_id(), shown_node.rt->listen_address)));
    auto listener = tq::listen_live(shown_node.h(), std::string(tq::kInputProtocol));
    ASSERT_TRUE(listener);
    auto serve = [](tq::LiveListener l, std::shared_ptr<Shown> shown, std::shared_ptr<input::InputShared> state,
                    const base::Clock* clock) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (;;) {
        auto incoming = co_await tq::accept_live(l);
        if (!incoming) co_return;
        if (shown->by_hand.load()) {
          std::lock_guard lock(shown->mu);
          shown->streams.push_back(incoming->stream);
          continue;
        }
        ShownInputArgs args{incoming->stream, kSession, state, channel(), clock};
        auto reader = async::spawn(executor, receive_events(std::move(args)));
        std::lock_guard lock(shown->mu);
        shown->readers.push_back(std::move(reader));
      }
    };
    asio::co_spawn(loop.io, serve(std::move(*listener), shown, state, &clock), asio::detached);
  }
  void TearDown() override {
    consumer.reset();
    for (Node* n : {&shown_node, &viewer_node})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }

  p2p::StreamPtr open() {
    auto device = shown_node.key.device_id();
    auto r = loop.run(tq::open_live(viewer_node.h(), std::string(tq::kInputProtocol), device));
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }
  // The transport is the loop thread's alone: a stream's reader is made, reset and let go there,
  // never on the test's thread.
  std::shared_ptr<StreamIo> stream_io(p2p::StreamPtr stream) {
    auto make = [](p2p::StreamPtr s, asio::io_context* io) -> asio::awaitable<std::shared_ptr<StreamIo>> {
      co_return std::shared_ptr<StreamIo>(new StreamIo(std::move(s)),
                                          [io](StreamIo* p) { asio::post(*io, [p] { delete p; }); });
    };
    return loop.run(make(std::move(stream), &loop.io));
  }
  void reset(std::shared_ptr<StreamIo> io) {
    auto cut = [](std::shared_ptr<StreamIo> io) -> asio::awaitable<void> {
      io->reset();
      co_return;
    };
    loop.run(cut(std::move(io)));
  }
  // A raw viewer: the session id, then the given packets as they are.
  std::shared_ptr<StreamIo> raw(const std::vector<Bytes>& packets, SessionId session = kSession) {
    auto io = stream_io(open());
    auto write = [](std::shared_ptr<StreamIo> io, std::vector<Bytes> all) -> asio::awaitable<void> {
      for (const auto& p : all)
        if (!co_await io->write(p)) co_return;
    };
    std::vector<Bytes> all{Bytes(session.begin(), session.end())};
    all.insert(all.end(), packets.begin(), packets.end());
    loop.run(write(io, std::move(all)));
    return io;
  }
  static Bytes sealed(iw::SealingKey& key, const iw::InputRecord& record) {
    auto e = iw::encode_record(record);
    return *iw::seal_record(key, e->type, e->payload);
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool nothing_held() {
    std::lock_guard lock(state->lock);
    return state->recogniser.held_pointers.empty() && state->recogniser.held_keys.empty();
  }

  tq::test::Loop loop;
  base::FakeClock clock;
  Node shown_node, viewer_node;
  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  std::shared_ptr<input::InputShared> state = [this] {
    input::GestureRecogniser g;
    g.control_allowed = true;
    g.phone_width = kPhoneW;
    g.phone_height = kPhoneH;
    g.picture_width = kPicW;
    g.picture_height = kPicH;
    return std::make_shared<input::InputShared>(clock, std::move(g));
  }();
  std::shared_ptr<InputConsumer> consumer = std::make_shared<InputConsumer>(state);
};

TEST_F(MirrorInput, ATapADragTextKeysAndTheWheelArriveAsActionsInOrder) {
  auto window = std::make_shared<testing::Window>(true);
  ViewerInputArgs args{open(), kSession, *window->take_pending(), channel(), window, &clock};
  auto sender = async::spawn(loop.io.get_executor(), send_events(std::move(args)));

  // A tap, then a drag with two moves; each waits for the one before, so that none merge.
  std::string expected;
  auto step = [&](const iw::InputRecord& r, const std::string& line) {
    ASSERT_TRUE(window->input(r));
    expected += line;
    ASSERT_TRUE(eventually([&] { return describe(consumer->actions()) == expected; }))
        << describe(consumer->actions()) << "-- wanted --\n" << expected;
  };
  step(pointer(iw::pointer_action::down, 0, 32768, 32768), touch_line(0, 0, 32768, 32768));
  step(pointer(iw::pointer_action::up, 0, 32768, 32768), touch_line(0, 2, 32768, 32768));
  step(pointer(iw::pointer_action::down, 1, 10000, 50000), touch_line(1, 0, 10000, 50000));
  step(pointer(iw::pointer_action::move, 1, 20000, 40000), touch_line(1, 1, 20000, 40000));
  step(pointer(iw::pointer_action::move, 1, 30000, 30000), touch_line(1, 1, 30000, 30000));
  step(pointer(iw::pointer_action::up, 1, 30000, 30000), touch_line(1, 2, 30000, 30000));
  // One notch down the wheel at the centre: 2.5 % of the phone's height.
  step(iw::Scroll{32768, 32768, 0, 120}, "scroll 540 1200 0 60\n");
  // A text the window should not send (a carriage return) is dropped alone; the next goes on.
  (void)window->pending.first.try_send(Bytes{6, 'a', '\r', 'b'});
  step(iw::Text{"héllo"}, "text héllo\n");
  // Shift+A down and up, then Escape as the phone's Back button.
  step(iw::Key{0, 4, iw::modifier::shift}, "key 29 65 down\n");
  step(iw::Key{1, 4, iw::modifier::shift}, "key 29 65 up\n");
  step(iw::Key{0, 41, 0}, "button 0\n");

  // The status flags come back to the window: first all clear, then locked and typing.
  ASSERT_TRUE(eventually([&] { return window->input_flags.load() == 0; }));
  {
    std::lock_guard lock(state->lock);
    state->recogniser.locked = true;
    state->recogniser.typing = true;
  }
  ASSERT_TRUE(eventually([&] { return window->input_flags.load() == 0x101; }, 2s));

  // The window's queue closes: the sender ends, and with it the shown side's reader.
  window->pending.first.close();
  ASSERT_TRUE(eventually([&] { return sender.is_finished(); }));
  ASSERT_TRUE(eventually([&] { return shown->ended(0).has_value(); }));
  EXPECT_FALSE(shown->ended(0)->silent);
  EXPECT_EQ(shown->count(), 1u);
}

TEST_F(MirrorInput, HostileRecordsEndTheStreamWithEverythingReleased) {
  struct Case {
    const char* name;
    std::function<Bytes(iw::SealingKey&, const Bytes& first)> hostile;
  };
  const std::vector<Case> cases = {
      {"version 2", [](iw::SealingKey& k, const Bytes&) {
         Bytes b = sealed(k, iw::Key{0, 6, 0});
         b[0] = 2;
         return b;
       }},
      {"pointer length 16", [](iw::SealingKey&, const Bytes&) {
         return Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 16};
       }},
      {"length 273", [](iw::SealingKey&, const Bytes&) {
         return Bytes{1, 6, 0, 0, 0, 0, 0, 0, 0, 9, 1, 17};
       }},
      {"replayed record", [](iw::SealingKey&, const Bytes& first) { return first; }},
      {"changed sequence", [](iw::SealingKey& k, const Bytes&) {
         Bytes b = sealed(k, iw::Key{0, 6, 0});
         b[9] ^= 0x40;
         return b;
       }},
      {"broken tag", [](iw::SealingKey& k, const Bytes&) {
         Bytes b = sealed(k, iw::Key{0, 6, 0});
         b.back() ^= 1;
         return b;
       }},
      {"status record from the viewer", [](iw::SealingKey& k, const Bytes&) {
         const uint8_t none = 0;
         return *iw::seal_record(k, iw::kStatusType, base::ByteView(&none, 1));
       }},
      {"pointer id 10", [](iw::SealingKey& k, const Bytes&) {
         // Sealed by hand: the encoder refuses pointer ids above 9.
         Bytes payload = {0, 10, 0x10, 0, 0x10, 0, uint8_t(kPicW >> 8), uint8_t(kPicW), uint8_t(kPicH >> 8),
                          uint8_t(kPicH)};
         return *iw::seal_record(k, 1, payload);
       }},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    iw::SealingKey key(kKey, kInputSalt);
    // A finger and a key go down; then the hostile record; then a key that must not arrive.
    const Bytes first = sealed(key, pointer(iw::pointer_action::down, 2, 30000, 30000));
    const Bytes key_down = sealed(key, iw::Key{0, 5, 0});
    const Bytes hostile = cases[n].hostile(key, first);
    const Bytes after = sealed(key, iw::Key{0, 7, 0});
    const size_t before = consumer->actions().size();
    auto since = [&] {
      auto all = consumer->actions();
      return describe(std::vector<input::GestureAction>(all.begin() + long(before), all.end()));
    };
    auto io = raw({first, key_down, hostile, after});
    ASSERT_TRUE(eventually([&] { return shown->ended(n).has_value(); }));
    EXPECT_FALSE(shown->ended(n)->silent);
    EXPECT_TRUE(nothing_held());
    // Key b (30) went down and was released; key d (32) never arrived.
    ASSERT_TRUE(eventually([&] { return since().find("key 30 0 up\n") != std::string::npos; }))
        << since();
    EXPECT_EQ(since().find("key 32"), std::string::npos);
    reset(io);
  }
}

TEST_F(MirrorInput, AStatusByteOfEightEndsTheViewersInput) {
  shown->by_hand = true;
  auto window = std::make_shared<testing::Window>(true);
  ViewerInputArgs args{open(), kSession, *window->take_pending(), channel(), window, &clock};
  auto sender = async::spawn(loop.io.get_executor(), send_events(std::move(args)));
  ASSERT_TRUE(eventually([&] { return shown->stream(0) != nullptr; }));
  auto io = stream_io(shown->stream(0));
  SessionId got{};
  std::span<uint8_t> got_span(got);
  ASSERT_TRUE(loop.run(io->read_exact(got_span)));
  EXPECT_EQ(got, kSession);
  iw::SealingKey key(kKey, kStatusSalt);
  auto status = [&](uint8_t byte) {
    auto sealed = iw::seal_record(key, iw::kStatusType, base::ByteView(&byte, 1));
    auto write = [](std::shared_ptr<StreamIo> io, Bytes b) -> asio::awaitable<bool> { co_return co_await io->write(b); };
    return loop.run(write(io, *sealed));
  };
  // Locked and the third flag: bits 0 and 2, one byte each for the window.
  ASSERT_TRUE(status(5));
  ASSERT_TRUE(eventually([&] { return window->input_flags.load() == 0x10001; }));
  EXPECT_FALSE(sender.is_finished());
  ASSERT_TRUE(status(8));
  ASSERT_TRUE(eventually([&] { return sender.is_finished(); }));
  EXPECT_EQ(window->input_flags.load(), 0x10001);
}

TEST_F(MirrorInput, AStreamOfAnotherSessionEndsSilently) {
  SessionId other = kSession;
  other[0] ^= 1;
  iw::SealingKey key(kKey, kInputSalt);
  auto io = raw({sealed(key, iw::Key{0, 5, 0})}, other);
  ASSERT_TRUE(eventually([&] { return shown->ended(0).has_value(); }));
  EXPECT_TRUE(shown->ended(0)->silent);
  // Nothing was read past the id: no key reached the recogniser, and no status came back.
  EXPECT_TRUE(consumer->actions().empty());
  std::array<uint8_t, 1> byte{};
  std::span<uint8_t> span(byte);
  EXPECT_FALSE(loop.run(io->read_exact(span)));
}

TEST_F(MirrorInput, AFloodEndsAtTheFirstRecordBeyondTheBucket) {
  // 1250 records at one instant pass (a finger, a key and 1248 holds); 4 ms later the bucket has
  // one more; the record after that ends the stream, releasing the finger and both keys.
  iw::SealingKey key(kKey, kInputSalt);
  std::vector<Bytes> burst{sealed(key, pointer(iw::pointer_action::down, 3, 30000, 30000)),
                           sealed(key, iw::Key{0, 4, 0})};
  while (burst.size() < 1250) burst.push_back(sealed(key, iw::Hold{}));
  auto io = raw(burst);
  ASSERT_TRUE(eventually([&] { return describe(consumer->actions()).find("key 29 0 down\n") != std::string::npos; }));
  clock.advance(4ms);
  auto more = [](std::shared_ptr<StreamIo> io, Bytes b) -> asio::awaitable<bool> { co_return co_await io->write(b); };
  ASSERT_TRUE(loop.run(more(io, sealed(key, iw::Key{0, 5, 0}))));
  ASSERT_TRUE(eventually([&] { return describe(consumer->actions()).find("key 30 0 down\n") != std::string::npos; }));
  EXPECT_FALSE(shown->ended(0).has_value());
  ASSERT_TRUE(loop.run(more(io, sealed(key, iw::Hold{}))));
  ASSERT_TRUE(eventually([&] { return shown->ended(0).has_value(); }));
  EXPECT_TRUE(nothing_held());
  ASSERT_TRUE(eventually([&] {
    const auto d = describe(consumer->actions());
    return d.find("key 29 0 up\nkey 30 0 up\n") != std::string::npos;
  }));
}

}  // namespace
}  // namespace korvane::mirror_service
