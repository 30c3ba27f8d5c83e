#include "event_layout.hpp"
#include "pool.hpp"
#include "probe.hpp"
#include "recorder.hpp"
#include "short_code.hpp"
#include "table.hpp"
#include "terminal.hpp"
#include "wire.hpp"

#include <korvane/bridge/bridge.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace korvane::bridge {
namespace {

using bridge_test::Recorder;

std::vector<uint8_t> bytes_of(const Writer& w) { return std::vector<uint8_t>(w.data(), w.data() + w.size()); }

std::vector<uint8_t> le32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}
std::vector<uint8_t> text(std::string_view s) {
  auto out = le32(static_cast<int32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string panic_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const WirePanic& e) {
    return e.what();
  }
  return "";
}

TEST(Wire, ReadersAndTheirFaults) {
  // Each row: the data, bytes allocated past the data, the reads, the expected panic ("" = none).
  struct Case {
    std::vector<uint8_t> data;
    size_t extra;
    std::function<void(Cursor&)> read;
    std::string panic;
  };
  std::vector<Case> cases = {
      {{2}, 0, [](Cursor& c) { EXPECT_TRUE(c.read_bool()); }, ""},
      {le32(18), 0, [](Cursor& c) { EXPECT_EQ(c.read_capability(), 18); }, ""},
      {le32(19), 0, [](Cursor& c) { c.read_capability(); }, "Invalid variant for BridgeCapability: 19"},
      {le32(-1), 0, [](Cursor& c) { c.read_capability(); }, "Invalid variant for BridgeCapability: -1"},
      {le32(3), 0, [](Cursor& c) { c.read_pairing_decision(); }, "Invalid variant for BridgePairingDecision: 3"},
      {le32(-1), 0, [](Cursor& c) { c.read_pairing_decision(); }, "Invalid variant for BridgePairingDecision: -1"},
      {le32(-1), 0, [](Cursor& c) { c.read_text(); }, "negative length: -1"},
      {{0, 0, 0}, 0, [](Cursor& c) { c.read_u32(); }, "argument buffer too short"},
      {cat({le32(2), {0xc3, 0x28}}), 0, [](Cursor& c) { c.read_text(); }, "text is not UTF-8"},
      {text(""), 0, [](Cursor& c) { EXPECT_EQ(c.read_text(), ""); }, ""},
      {{0}, 0, [](Cursor& c) { EXPECT_FALSE(c.read_opt_text().has_value()); }, ""},
      {{7, 1}, 0, [](Cursor& c) { EXPECT_EQ(c.read_opt_bool(), std::optional<bool>(true)); }, ""},
      {text("+12"), 0, [](Cursor& c) { EXPECT_EQ(c.read_stream_port(), 12); }, ""},
      {text("-9223372036854775808"), 0, [](Cursor& c) { EXPECT_EQ(c.read_stream_port(), INT64_MIN); }, ""},
      {text("9223372036854775808"), 0, [](Cursor& c) { c.read_stream_port(); }, "invalid stream port: 9223372036854775808"},
      {text("1a2"), 0, [](Cursor& c) { c.read_stream_port(); }, "invalid stream port: 1a2"},
      {text("-"), 0, [](Cursor& c) { c.read_stream_port(); }, "invalid stream port: -"},
      {text(""), 0, [](Cursor& c) { c.read_stream_port(); }, "invalid stream port: "},
      // A text running one byte past the data but inside the buffer decodes; the end check fails.
      {cat({le32(3), {'a', 'b'}}), 1, [](Cursor& c) { c.read_text(); c.end(); }, "argument buffer length mismatch: read 7 of 6"},
      {{0, 0, 0, 0, 1}, 0, [](Cursor& c) { c.read_u32(); c.end(); }, "argument buffer length mismatch: read 4 of 5"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& k = cases[i];
    std::vector<uint8_t> buf = k.data;
    buf.resize(buf.size() + k.extra, 'c');
    Cursor c(buf.data(), buf.size(), k.data.size());
    EXPECT_EQ(panic_of([&] { k.read(c); }), k.panic) << "case " << i;
  }
}

TEST(Layout, GoldenEncodings) {
  Writer ready(kActionSuccess);
  encode_bridge_event(simple_event(BridgeEventKind::Ready), ready);
  std::vector<uint8_t> want = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  want.resize(want.size() + 15, 0);
  EXPECT_EQ(bytes_of(ready), want);
  EXPECT_EQ(ready.size(), 1u + 27u);

  Writer outbox(kActionSuccess);
  encode_bridge_event(simple_event(BridgeEventKind::OutboxRecovered, {}, 3), outbox);
  auto w2 = want;
  w2[1] = 2;
  w2[9] = 3;
  EXPECT_EQ(bytes_of(outbox), w2);

  BridgeEvent invite = simple_event(BridgeEventKind::PairingInviteReady);
  invite.pairing.emplace();
  Writer inv(kActionSuccess);
  encode_bridge_event(invite, inv);
  auto b = bytes_of(inv);
  EXPECT_EQ(b[13], 1);  // the pairing part is present
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 14, b.begin() + 18), le32(0));
  // kind, two empty texts, expiry, detail, no words, two texts, no devices, the flag, no peers,
  // then fourteen absent parts.
  EXPECT_EQ(b.size(), 14u + 4 + 4 + 4 + 8 + 4 + 4 + 4 + 4 + 4 + 1 + 4 + 14);

  BridgeEvent t = simple_event(BridgeEventKind::FileOfferReceived);
  t.transfer.emplace();
  Writer absent(kActionSuccess), present(kActionSuccess);
  encode_bridge_event(t, absent);
  t.transfer->bytes_per_second = 7;
  encode_bridge_event(t, present);
  EXPECT_EQ(present.size(), absent.size() + 8);
}

TEST(ShortCode, ExampleAndDisplayCheck) {
  std::array<uint8_t, 34> id{};
  id[0] = 0x12;
  id[1] = 0x20;
  EXPECT_EQ(device_short_code(id), "9TEC2R");
  for (int i = 0; i < 64; ++i) {
    id[5] = static_cast<uint8_t>(i);
    auto code = device_short_code(id);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_of("ILOU"), std::string::npos);
  }
  std::vector<std::string> words(6, "abc");
  auto with_first = [&](std::string w) {
    auto v = words;
    v[0] = std::move(w);
    return v;
  };
  struct Case {
    std::vector<std::string> words;
    std::string decimal;
    bool ok;
  };
  std::vector<Case> cases = {
      {words, "0000000000", true},
      {words, "1073741823", true},
      {words, "1073741824", false},
      {words, "123456789", false},
      {words, "12345678901", false},
      {words, "12345 6789", false},
      {words, "+123456789", false},
      {with_first("abcdefghijklmnop"), "0000000001", true},
      {with_first("abcdefghijklmnopq"), "0000000001", false},
      {with_first(""), "0000000001", false},
      {with_first("Abc"), "0000000001", false},
      {with_first("ab1"), "0000000001", false},
      {with_first("a-b"), "0000000001", false},
      {std::vector<std::string>(5, "abc"), "0000000001", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pairing_display_ok(cases[i].words, cases[i].decimal), cases[i].ok) << i;
}

std::string shape(int32_t id) {
  const Row* r = find_row(id);
  std::string s = r->handle ? "h" : "-";
  for (auto a : r->args) s += std::to_string(static_cast<int>(a.kind)) + ",";
  return s;
}

TEST(Table, EveryIdHasItsRowAndShape) {
  for (int32_t id = -1; id <= 118; ++id) {
    const Row* r = find_row(id);
    if (id < 1 || id > 116 || id == 6) {
      EXPECT_EQ(r, nullptr) << id;
      continue;
    }
    ASSERT_NE(r, nullptr) << id;
    EXPECT_EQ(r->id, id);
  }
  for (int id : {9, 12, 13, 17, 25, 29, 35, 36, 37, 38, 39, 42, 43, 46, 47, 48, 49, 50, 51, 60, 61, 64, 68, 72, 73, 97,
                 103, 104, 105, 106})
    EXPECT_EQ(shape(id), "h") << id;
  for (int id : {2, 8, 10, 24, 28, 32, 33, 34, 40, 45, 52, 54, 57, 59, 62, 63, 66, 70, 77, 78, 79, 80, 82, 101, 107,
                 109, 110, 111})
    EXPECT_EQ(shape(id), "h0,") << id;
  for (int id : {19, 53, 87, 94}) EXPECT_EQ(shape(id), "h2,") << id;
  for (int id : {14, 20, 23, 27, 69, 92, 93, 95, 99}) EXPECT_EQ(shape(id), "h0,2,") << id;
  for (int id : {1, 26, 41, 58, 75, 76, 85, 86, 96, 102, 108}) EXPECT_EQ(shape(id), "h0,0,") << id;
  for (int id : {15, 18, 114}) EXPECT_EQ(shape(id), "-") << id;
  EXPECT_EQ(shape(22), "h0,12,11,");
  EXPECT_EQ(shape(100), "h4,4,2,4,13,");
  EXPECT_EQ(shape(67), "h0,3,0,3,3,6,6,13,");
  EXPECT_EQ(shape(90), "h7,8,8,");
}

TEST(HandlePool, CountsAreGivenBackOnce) {
  uint64_t h = handle_pool::register_cell(std::make_shared<ObjectCell>(nullptr));
  EXPECT_EQ(handle_pool::count(h), 1u);
  EXPECT_TRUE(handle_pool::retain(h));
  EXPECT_TRUE(handle_pool::retain(h));
  EXPECT_TRUE(handle_pool::release(h));
  EXPECT_TRUE(handle_pool::release(h));
  EXPECT_NE(handle_pool::lookup(h), nullptr);
  EXPECT_TRUE(handle_pool::release(h));
  EXPECT_EQ(handle_pool::lookup(h), nullptr);
  EXPECT_FALSE(handle_pool::release(h));
  EXPECT_FALSE(handle_pool::retain(h));

  HandleCount once(handle_pool::register_cell(std::make_shared<ObjectCell>(nullptr)));
  uint64_t id = once.handle();
  EXPECT_TRUE(handle_pool::retain(id));
  HandleCount moved = std::move(once);
  once.reset();  // moved from: gives nothing back
  EXPECT_EQ(handle_pool::count(id), 2u);
  moved.reset();
  moved.reset();
  EXPECT_EQ(handle_pool::count(id), 1u);
  EXPECT_TRUE(handle_pool::release(id));
}

class Async : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_register_post(&Recorder::post);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
  }
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

struct ProbeReport {
  int32_t kind;
  uint32_t index, total;
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};
std::vector<ProbeReport> reports(const std::vector<std::vector<uint8_t>>& msgs) {
  std::vector<ProbeReport> out;
  for (const auto& m : msgs) {
    if (m.size() != 13) continue;
    Cursor c(m.data() + 1, 12, 12);
    int32_t k = c.read_i32();
    uint32_t i = c.read_u32();
    out.push_back({k, i, c.read_u32()});
  }
  return out;
}

TEST_F(Async, ProbeRuns) {
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  auto run = [&](int64_t port, ProbeParams p, async::CancelToken token = {}) {
    counter->fetch_add(1);
    start_probe_run(io_.get_executor(), open_stream(port), token, counter, p);
  };
  run(9001, {1, 1, false, 0});
  auto m = Recorder::get().wait_end(9001);
  EXPECT_EQ(reports(m), (std::vector<ProbeReport>{{0, 0, 1}, {1, 0, 1}, {2, 1, 1}}));
  EXPECT_EQ(m.back(), std::vector<uint8_t>{2});

  // Blocking, cancelled while an item waits for space behind a blocked UI.
  Recorder::get().set_blocked(true);
  async::CancelToken token;
  run(9002, {100, 1, false, 0}, token);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.cancel();
  Recorder::get().set_blocked(false);
  m = Recorder::get().wait_end(9002);
  auto r = reports(m);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r.back().kind, 3);
  EXPECT_LT(r.back().index, 100u);

  // A refused post with the queue full: the run still ends and the counter comes back down.
  Recorder::get().refuse[9003] = true;
  run(9003, {1000, 1, false, 0});
  for (int i = 0; i < 300 && counter->load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(counter->load(), 0u);

  EXPECT_EQ(check_probe_params({0, 0, false, 200000}), "total must be within 1..=100000");
  EXPECT_EQ(check_probe_params({1, 4097, false, 0}), "queue_capacity must be within 1..=4096");
  EXPECT_EQ(check_probe_params({1, 1, false, 100000}), std::nullopt);
  EXPECT_EQ(check_probe_params({1, 1, false, 100001}), "item_delay_micros must be within 0..=100000");
}

TEST_F(Async, NonBlockingProbeOverflowsAndIgnoresTheToken) {
  auto counter = std::make_shared<std::atomic<uint32_t>>(1);
  Recorder::get().set_blocked(true);
  async::CancelToken token;
  token.cancel();
  start_probe_run(io_.get_executor(), open_stream(9004), token, counter, {1000, 1, true, 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Recorder::get().set_blocked(false);
  auto r = reports(Recorder::get().wait_end(9004));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().kind, 4);
  for (auto& x : r) EXPECT_NE(x.kind, 2);
}

TEST_F(Async, TerminalForwardingFromAScriptedChannel) {
  auto enc = [](int32_t kind, std::string a, std::string h, std::vector<uint8_t> out, std::optional<uint32_t> st,
                std::string err) {
    Writer w(kActionSuccess);
    w.i32(kind);
    w.text(a);
    w.text(h);
    w.bytes(out.data(), out.size());
    w.opt_u32(st);
    w.text(err);
    return bytes_of(w);
  };
  auto ev = [](int32_t kind, std::string t = {}, std::vector<uint8_t> out = {}, std::optional<uint32_t> st = {},
               uint8_t failure = 0) { return TerminalSessionEvent{kind, std::move(t), std::move(out), st, failure}; };
  struct Case {
    std::vector<TerminalSessionEvent> script;
    std::vector<std::vector<uint8_t>> posted;
  };
  std::vector<Case> cases = {
      {{ev(5, {}, {}, {}, 1)}, {enc(5, "", "", {}, {}, "connect")}},
      {{ev(2), ev(4, {}, {}, 0u)}, {enc(2, "", "", {}, {}, ""), enc(4, "", "", {}, 0u, "")}},
      {{ev(0, "https://login"), ev(1, "SHA256:x"), ev(3, {}, {1, 2}), ev(3, {}, {3}), ev(4), ev(3, {}, {9})},
       {enc(0, "https://login", "", {}, {}, ""), enc(1, "", "SHA256:x", {}, {}, ""), enc(3, "", "", {1, 2}, {}, ""),
        enc(3, "", "", {3}, {}, ""), enc(4, "", "", {}, {}, "")}},
  };
  int64_t port = 9100;
  for (auto& c : cases) {
    ++port;
    auto slot = std::make_shared<TerminalSlot>();
    auto [tx, rx] = async::mpsc::channel<TerminalSessionEvent>(kTerminalEventQueue);
    slot->session = OpenTerminal{7, {}, {}};
    for (auto& e : c.script) ASSERT_TRUE(tx.try_send(e));
    start_terminal_forwarding(io_.get_executor(), std::move(rx), open_stream(port), slot, 7);
    auto m = Recorder::get().wait_end(port);
    auto want = c.posted;
    want.push_back({2});
    EXPECT_EQ(m, want) << port;
    std::lock_guard lock(slot->mu);
    EXPECT_FALSE(slot->session.has_value());
  }
  // A newer session in the slot stays when the older one's forwarding ends.
  auto slot = std::make_shared<TerminalSlot>();
  auto [tx, rx] = async::mpsc::channel<TerminalSessionEvent>(kTerminalEventQueue);
  slot->session = OpenTerminal{8, {}, {}};
  tx.close();
  start_terminal_forwarding(io_.get_executor(), std::move(rx), open_stream(9200), slot, 7);
  Recorder::get().wait_end(9200);
  std::lock_guard lock(slot->mu);
  ASSERT_TRUE(slot->session.has_value());
  EXPECT_EQ(slot->session->id, 8u);
}

}  // namespace
}  // namespace korvane::bridge
