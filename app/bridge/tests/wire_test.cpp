/*
 * Tests the byte format exchanged with the UI and the parts behind it, from single reads and
 * writes up to whole calls through the dispatch entry points. Helpers build expected bytes by
 * hand, so the library's Cursor and Writer are compared with an independent encoding. The
 * asynchronous tests start work, then wait on the process-wide Recorder for the messages posted to
 * a port. Recorded messages are not cleared between tests, so each scenario takes a port number of
 * its own. Calls that carry a core handle use up one count of it, so tests retain before
 * dispatching and check that the count returns.
 */
#include "event_layout.hpp"
#include "pool.hpp"
#include "probe.hpp"
#include "recorder.hpp"
#include "short_code.hpp"
#include "table.hpp"
#include "terminal.hpp"
#include "wire.hpp"
#include "setup.hpp"

#include <korvane/bridge/bridge.h>
#include <korvane/network/network.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace korvane::bridge {
namespace {

using bridge_test::Recorder;

// The copy includes the action byte given to the Writer's constructor, so the record itself starts
// at offset 1.
std::vector<uint8_t> bytes_of(const Writer& w) { return std::vector<uint8_t>(w.data(), w.data() + w.size()); }

// Goes through the unsigned type so that negative values shift cleanly: -1 gives ff ff ff ff, and
// 19 gives 13 00 00 00.
std::vector<uint8_t> le32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}
// A text travels as its length in bytes, four bytes little-endian, then the bytes with no
// terminator: "t" becomes 01 00 00 00 74, and an empty text is four zero bytes.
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

// An empty result means that no WirePanic was thrown. Other exception types are not caught here
// and fail the calling test instead.
std::string panic_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const WirePanic& e) {
    return e.what();
  }
  return "";
}

// Runs single reads on hand-made buffers and compares the panic text exactly, so rewording a
// message in the reader breaks this test.
TEST(Wire, ReadersAndTheirFaults) {
  // Each row: the data, bytes allocated past the data, the reads, the expected panic ("" = none).
  struct Case {
    std::vector<uint8_t> data;
    size_t extra;
    std::function<void(Cursor&)> read;
    std::string panic;
  };
  // Rows sit on the limits: capability 18 passes while 19 and -1 are refused, and pairing decision
  // 3 is refused. A presence or bool byte need not be 1 to count as true, as 2 and 7 show. Stream
  // ports are signed 64-bit decimals sent as text, so INT64_MIN passes and one above INT64_MAX is
  // refused.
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
    // The filler byte completes the overrunning text: its length says 3, the data holds "ab", and
    // the 'c' beyond the data makes "abc". That read consumes 4 + 3 = 7 bytes of a 6-byte
    // argument, which end() then reports.
    buf.resize(buf.size() + k.extra, 'c');
    // The second argument is the allocated size and the third the length of the real data. Reads
    // are bounded by the former, and end() compares against the latter.
    Cursor c(buf.data(), buf.size(), k.data.size());
    EXPECT_EQ(panic_of([&] { k.read(c); }), k.panic) << "case " << i;
  }
}

// Pins the event layout byte by byte. Adding, removing or reordering a field in the encoder
// changes these sizes and offsets, and the reader on the UI side would have to change with it.
TEST(Layout, GoldenEncodings) {
  Writer ready(kActionSuccess);
  encode_bridge_event(simple_event(BridgeEventKind::Ready), ready);
  std::vector<uint8_t> want = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The first 13 bytes are the action, the four-byte kind and eight more bytes. The 15 zeros added
  // here are presence bytes, one for each optional part of the event, giving 28 bytes in all.
  want.resize(want.size() + 15, 0);
  EXPECT_EQ(bytes_of(ready), want);
  EXPECT_EQ(ready.size(), 1u + 27u);

  Writer outbox(kActionSuccess);
  encode_bridge_event(simple_event(BridgeEventKind::OutboxRecovered, {}, 3), outbox);
  auto w2 = want;
  w2[1] = 2;
  // The number 3 passed to simple_event lands at offset 9: one action byte, four bytes of kind and
  // four zero bytes come before it.
  w2[9] = 3;
  EXPECT_EQ(bytes_of(outbox), w2);

  BridgeEvent invite = simple_event(BridgeEventKind::PairingInviteReady);
  invite.pairing.emplace();
  Writer inv(kActionSuccess);
  encode_bridge_event(invite, inv);
  auto b = bytes_of(inv);
  // Offset 13 is the first of the 15 presence bytes. With the pairing part present, its content
  // follows that byte directly and pushes the other 14 flags to the end.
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
  // The rate already costs one presence byte when absent, so setting it adds just the eight bytes
  // of the value.
  EXPECT_EQ(present.size(), absent.size() + 8);
}

// Fixes one known device code, then checks the limits of what may be shown during pairing.
TEST(ShortCode, ExampleAndDisplayCheck) {
  std::array<uint8_t, 34> id{};
  id[0] = 0x12;
  id[1] = 0x20;
  EXPECT_EQ(device_short_code(id), "9TEC2R");
  // Varying one id byte over 64 values samples the code's alphabet, which must leave out I, L, O
  // and U while the length stays at six.
  for (int i = 0; i < 64; ++i) {
    id[5] = static_cast<uint8_t>(i);
    auto code = device_short_code(id);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_of("ILOU"), std::string::npos);
  }
  std::vector<std::string> words(6, "abc");
  // Changes just the first word, so a refusal can come from that word alone and not from the other
  // five.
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
  // The decimal must be exactly ten digits and at most 1073741823, which is 2^30 - 1; signs and
  // spaces are refused. There must be six words, each of 1 to 16 lowercase letters: the 16-letter
  // word passes and the 17-letter one fails.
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

// Turns a row into a compact string: "h" or "-" for whether it takes a handle, then the number of
// each argument kind followed by a comma. A handle, a text and a bool give "h0,2,". The numbers
// are the enum's values, so reordering Arg changes the strings. The id must have a row, since the
// pointer is used unchecked.
std::string shape(int32_t id) {
  const Row* r = find_row(id);
  std::string s = r->handle ? "h" : "-";
  for (auto a : r->args) s += std::to_string(static_cast<int>(a.kind)) + ",";
  return s;
}

// Probes past both ends of the id range and expects no row for -1, 0, 6, 117 and 118. Ids missing
// from the shape lists, such as 3 and 11, are checked here for their presence and id, but not for
// their arguments.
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

// Registering gives a count of 1 and two retains raise it to 3. The cell stays findable until the
// third release; after that, lookup gives null and both release and retain report false instead of
// bringing the handle back.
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

  // HandleCount owns one count and gives it back on reset. The extra retain makes the total 2, so
  // a second give-back by the moved-from object or by a repeated reset would show up as a count
  // that is too low.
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

// Runs an io_context on a thread of its own, so the test body can block on the Recorder while the
// work under test proceeds.
class Async : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_register_post(&Recorder::post);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the guard lets run() return once the remaining work is finished. Joining first
    // would wait forever, because the guard keeps run() going even with nothing to do.
    work_.reset();
    thread_.join();
  }
  asio::io_context io_;
  // Must be declared after io_, whose executor it takes. It is in place before SetUp starts the
  // thread; without it, run() could return before a test had started any work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

// One decoded probe record. Its fields stand in wire order, and the tests compare whole sequences
// of them.
struct ProbeReport {
  int32_t kind;
  uint32_t index, total;
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};
std::vector<ProbeReport> reports(const std::vector<std::vector<uint8_t>>& msgs) {
  std::vector<ProbeReport> out;
  for (const auto& m : msgs) {
    // A probe record is 13 bytes, the action byte and three four-byte numbers. The length check
    // drops the one-byte end mark and anything else that is not a record.
    if (m.size() != 13) continue;
    Cursor c(m.data() + 1, 12, 12);
    int32_t k = c.read_i32();
    uint32_t i = c.read_u32();
    out.push_back({k, i, c.read_u32()});
  }
  return out;
}

// Covers a plain run, a cancelled run and one whose posts are refused, then the parameter limits.
// The shared counter tracks running probes: it is raised before each start, and the run itself has
// to bring it down.
TEST_F(Async, ProbeRuns) {
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  auto run = [&](int64_t port, ProbeParams p, async::CancelToken token = {}) {
    counter->fetch_add(1);
    start_probe_run(io_.get_executor(), open_stream(port), token, counter, p);
  };
  run(9001, {1, 1, false, 0});
  auto m = Recorder::get().wait_end(9001);
  // A run of one item gives three records: kind 0 with the total, kind 1 for item 0, and kind 2
  // with index 1, the number of items done.
  EXPECT_EQ(reports(m), (std::vector<ProbeReport>{{0, 0, 1}, {1, 0, 1}, {2, 1, 1}}));
  EXPECT_EQ(m.back(), std::vector<uint8_t>{2});

  // Blocking, cancelled while an item waits for space behind a blocked UI.
  Recorder::get().set_blocked(true);
  async::CancelToken token;
  run(9002, {100, 1, false, 0}, token);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The run holds a copy of this token, so the test relies on copies sharing one cancelled state.
  // Cancelling comes before unblocking; in the other order, the 100 items could finish first and
  // the last record would not be kind 3.
  token.cancel();
  Recorder::get().set_blocked(false);
  m = Recorder::get().wait_end(9002);
  auto r = reports(m);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r.back().kind, 3);
  EXPECT_LT(r.back().index, 100u);

  // A refused post with the queue full: the run still ends and the counter comes back down.
  Recorder::get().refuse[9003] = true;
  // The Recorder stores nothing for a refused port, so there is no end mark to wait for. The
  // counter is polled instead, for up to 300 times 10 ms, or 3 seconds.
  run(9003, {1000, 1, false, 0});
  for (int i = 0; i < 300 && counter->load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(counter->load(), 0u);

  // All three values are out of range here, yet the total is the one reported, which fixes the
  // order of the checks. The calls after it test the upper limits of the other two.
  EXPECT_EQ(check_probe_params({0, 0, false, 200000}), "total must be within 1..=100000");
  EXPECT_EQ(check_probe_params({1, 4097, false, 0}), "queue_capacity must be within 1..=4096");
  EXPECT_EQ(check_probe_params({1, 1, false, 100000}), std::nullopt);
  EXPECT_EQ(check_probe_params({1, 1, false, 100001}), "item_delay_micros must be within 0..=100000");
}

// With posts blocked and room for one item, a non-blocking run of 1000 items must overflow and end
// with kind 4. The token is cancelled before the start, so a run that obeyed it would end with
// kind 3 instead. The counter starts at 1 because this test calls start_probe_run directly.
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

// Feeds prepared session events through a channel and compares the posted messages exactly,
// including the end mark and the state of the slot afterwards.
TEST_F(Async, TerminalForwardingFromAScriptedChannel) {
  // Builds the expected record field by field: kind, two texts, output bytes, optional exit status
  // and failure text. An event has a single text, which belongs in the first field for kind 0 and
  // in the second for kind 1.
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
  // Kinds 4 and 5 end the forwarding. In the last script, the output event {9} queued after kind 4
  // must not appear. Failure number 1 is posted as the word "connect".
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
    // The script is queued before anything reads from the channel, so it has to fit into
    // kTerminalEventQueue; the longest one here has six events.
    for (auto& e : c.script) ASSERT_TRUE(tx.try_send(e));
    // The sender stays open until the end of this loop pass, so the end mark has to come from the
    // closing event and not from the channel shutting. The final 7 matches the session id in the
    // slot, which is what allows the slot to be emptied.
    start_terminal_forwarding(io_.get_executor(), std::move(rx), open_stream(port), slot, 7);
    auto m = Recorder::get().wait_end(port);
    auto want = c.posted;
    want.push_back({2});
    EXPECT_EQ(m, want) << port;
    std::lock_guard lock(slot->mu);
    // Checked as soon as the end mark is seen, so the forwarding must empty the slot before it
    // posts that mark. A UI that reopens on the mark would otherwise still find a session open.
    EXPECT_FALSE(slot->session.has_value());
  }
  // A newer session in the slot stays when the older one's forwarding ends.
  auto slot = std::make_shared<TerminalSlot>();
  auto [tx, rx] = async::mpsc::channel<TerminalSessionEvent>(kTerminalEventQueue);
  slot->session = OpenTerminal{8, {}, {}};
  // Closing the channel without an event must also end the stream. The slot holds session 8 while
  // the forwarding was started for 7, so it has to leave the slot alone.
  tx.close();
  start_terminal_forwarding(io_.get_executor(), std::move(rx), open_stream(9200), slot, 7);
  Recorder::get().wait_end(9200);
  std::lock_guard lock(slot->mu);
  ASSERT_TRUE(slot->session.has_value());
  EXPECT_EQ(slot->session->id, 8u);
}

}  // namespace
}  // namespace korvane::bridge

// ---- dispatch: every id's wire function ----

namespace korvane::bridge {
namespace {

// A valid argument buffer for a row: the handle, then one well-formed value per argument.
std::vector<uint8_t> valid_args(const Row& row, uint64_t handle) {
  // The Writer puts an action byte first, which arguments do not have; the return below skips it.
  Writer w(0);
  if (row.handle) w.u64(handle);
  for (const auto& a : row.args) {
    switch (a.kind) {
      case Arg::Text: w.text("t"); break;
      // Bytes and texts share one layout, a length and then the content, so the text writer serves
      // for both.
      case Arg::Bytes: w.text("b"); break;
      case Arg::Bool: w.boolean(true); break;
      case Arg::U16: w.u16(1); break;
      case Arg::U32: w.u32(1); break;
      case Arg::U64: w.u64(1); break;
      case Arg::OptText: w.opt_text("o"); break;
      case Arg::OptU32: w.opt_u32(1); break;
      case Arg::OptBool: w.opt_bool(true); break;
      case Arg::TextList: w.text_list({"a", "b"}); break;
      case Arg::Cap: w.i32(18); break;
      // A list is its count followed by its items: one capability, number 0.
      case Arg::CapList: w.i32(1), w.i32(0); break;
      case Arg::Decision: w.i32(2); break;
      case Arg::Port: w.text("+4000"); break;
    }
  }
  return std::vector<uint8_t>(w.data() + 1, w.data() + w.size());
}

// Arguments must come from the library's own allocator, because the dispatch call takes the buffer
// over and callers here do not free it. The extra bytes enlarge the allocation without being
// written, and an empty vector skips the copy.
uint8_t* library_buffer(const std::vector<uint8_t>& bytes, size_t extra = 0) {
  auto* p = bridge_buffer_alloc(static_cast<int32_t>(bytes.size() + extra));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { bridge_register_post(&Recorder::post); }
  static int64_t next_port() {
    // Starts well above the fixed ports of the earlier tests. A reused port would make wait()
    // return at once with an older message.
    static std::atomic<int64_t> port{20000};
    return port++;
  }
  // A core object to decode against: daemon mode in a runtime folder where no daemon runs (the
  // decoding is the same in both modes).
  static void new_object(int64_t port) {
    // Static, so the folder is made and the environment set once per process, before the first
    // core object is created.
    static const bool folder = [] {
      char dir[] = "/tmp/korvane-wire-test-XXXXXX";
      return mkdtemp(dir) != nullptr && setenv("XDG_RUNTIME_DIR", dir, 1) == 0;
    }();
    ASSERT_TRUE(folder);
    bridge_dispatch_async(15, port, nullptr, 0, 0);
  }
};

// Sends each tested id a valid buffer and several damaged ones. A valid buffer may still fail as
// an operation, since no daemon runs, but only a damaged one may give a panic reply.
TEST_F(Dispatch, EveryIdDecodesItsBufferAndRefusesMutations) {
  int64_t p = next_port();
  new_object(p);
  auto m = Recorder::get().wait(p, 1);
  ASSERT_EQ(m.at(0).size(), 13u);
  uint64_t handle;
  std::memcpy(&handle, m[0].data() + 1, 8);
  for (const Row& row : rows()) {
    // The buffers of these six ids are not mutated here, so a change to their decoding needs a
    // check elsewhere. Id 115 sets a process-wide version that the Setup test at the end expects
    // to find unset.
    if (row.id == 3 || row.id == 115 || row.id == 15 || row.id == 18 || row.id == 97 || row.id == 67) continue;
    auto args = valid_args(row, handle);
    struct Mutation {
      const char* name;
      std::vector<uint8_t> bytes;
      size_t extra;
      bool panics;
    };
    std::vector<Mutation> mutations = {{"valid", args, 0, false}, {"one extra", args, 0, true}};
    mutations[1].bytes.push_back(0);
    // A row with neither handle nor arguments, such as 114, has no last byte to cut off.
    if (!args.empty()) {
      mutations.push_back({"one short", std::vector<uint8_t>(args.begin(), args.end() - 1), 0, true});
      // Inside the allocation but past the data: still one short.
      mutations.push_back({"short data, long buffer", std::vector<uint8_t>(args.begin(), args.end() - 1), 1, true});
    }
    for (auto& mu : mutations) {
      // The call uses up one count, so one is added first to keep the object alive for the next
      // mutation.
      if (row.handle) core_handle_retain(handle);
      int64_t port = next_port();
      bridge_dispatch_async(row.id, port, library_buffer(mu.bytes, mu.extra), static_cast<int32_t>(mu.bytes.size() + mu.extra),
                            static_cast<int32_t>(mu.bytes.size()));
      auto reply = Recorder::get().wait(port, 1).at(0);
      ASSERT_FALSE(reply.empty()) << row.id << " " << mu.name;
      EXPECT_EQ(reply[0] == kActionPanic, mu.panics) << row.id << " " << mu.name << " " << std::string(reply.begin() + 1, reply.end());
      // A handle that could not even be read carries no count the library could give back.
      if (row.handle && mu.bytes.size() + mu.extra < 8) core_handle_release(handle);
    }
    // Every call's count came back: the initial one is left.
    for (int i = 0; i < 200 && handle_pool::count(handle) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The count may come back slightly after the reply, hence the polling above for up to 200
    // times 5 ms. A higher count means a leaked one, and a lower count means one given back twice.
    ASSERT_EQ(handle_pool::count(handle), 1u) << row.id;
  }
  // A handle already given back is a panic reply, and nothing runs.
  core_handle_release(handle);
  // No retain precedes this call: the last count is gone, and the handle number is stale.
  int64_t port = next_port();
  auto args = valid_args(*find_row(49), handle);
  bridge_dispatch_async(49, port, library_buffer(args), static_cast<int32_t>(args.size()), static_cast<int32_t>(args.size()));
  EXPECT_EQ(Recorder::get().wait(port, 1).at(0).at(0), kActionPanic);
}

// Checks that a panic reply names the offending value, and that unusual but valid encodings get
// through decoding.
TEST_F(Dispatch, EnumAndCountFaultsNameTheValue) {
  int64_t p = next_port();
  new_object(p);
  auto m = Recorder::get().wait(p, 1);
  uint64_t handle;
  std::memcpy(&handle, m.at(0).data() + 1, 8);
  // Returns the reply's action byte and the rest as raw text. The rest still holds any length
  // prefix, so messages are searched for and not compared whole.
  auto call = [&](int32_t id, std::vector<uint8_t> args) {
    core_handle_retain(handle);
    int64_t port = next_port();
    bridge_dispatch_async(id, port, library_buffer(args), static_cast<int32_t>(args.size()), static_cast<int32_t>(args.size()));
    auto r = Recorder::get().wait(port, 1).at(0);
    return std::make_pair(r.at(0), std::string(r.begin() + 1, r.end()));
  };
  auto h = std::vector<uint8_t>(8);
  std::memcpy(h.data(), &handle, 8);
  auto r = call(22, cat({h, text("s"), le32(3), le32(0)}));
  EXPECT_EQ(r.first, kActionPanic) << r.second;
  EXPECT_NE(r.second.find("Invalid variant for BridgePairingDecision: 3"), std::string::npos);
  r = call(22, cat({h, text("s"), le32(-1), le32(0)}));
  EXPECT_NE(r.second.find("Invalid variant for BridgePairingDecision: -1"), std::string::npos);
  // The decision is valid this time, so the panic comes from the list's count of -1.
  r = call(22, cat({h, text("s"), le32(2), le32(-1)}));
  EXPECT_EQ(r.first, kActionPanic);
  r = call(11, cat({h, text("p"), le32(19), {1}}));
  EXPECT_NE(r.second.find("Invalid variant for BridgeCapability: 19"), std::string::npos);
  // Id 89 with presence byte 0 takes one byte after the handle; 7 counts as present.
  EXPECT_NE(call(89, cat({h, {0}})).first, kActionPanic);
  EXPECT_NE(call(89, cat({h, {7}, text("l")})).first, kActionPanic);
  // Three optional arguments, each absent and so one zero byte long.
  EXPECT_NE(call(90, cat({h, {0, 0, 0}})).first, kActionPanic);
  // Id 113 with a 90-byte key passes decoding and fails as the operation.
  r = call(113, cat({text("kvdev1"), text("kvdev1"), le32(90), std::vector<uint8_t>(90)}));
  EXPECT_EQ(r.first, kActionError);
  // Id 113 takes no handle, so the count that the helper retained was never handed over.
  core_handle_release(handle);  // the count the call above did not carry
  // A stream port with a letter is a panic; "+12" is port 12.
  r = call(98, cat({h, text("1x")}));
  EXPECT_EQ(r.first, kActionPanic);
  // Gives back the count from creating the object; the refused call before it has already returned
  // its own.
  core_handle_release(handle);
}

// The version goes to the account bookkeeping, which the in-process core reports from.
TEST(Setup, VersionIsTrimmedAndTheFirstWins) {
  // The synchronous call returns its reply directly, without a port. The reply memory belongs to
  // the library, so it is copied out and then freed with its matching function.
  auto call = [](std::string v) {
    Writer w(0);
    w.text(v);
    std::vector<uint8_t> args(w.data() + 1, w.data() + w.size());
    KvSyncReply r = bridge_dispatch_sync(115, library_buffer(args), static_cast<int32_t>(args.size()),
                                         static_cast<int32_t>(args.size()));
    std::vector<uint8_t> out(r.data, r.data + r.length);
    bridge_free_sync_reply(r.data, r.length);
    return out;
  };
  // A blank version is answered with success but leaves the version unset, so a later real one can
  // still take effect.
  EXPECT_EQ(call("   "), std::vector<uint8_t>{0});
  EXPECT_EQ(network::app_version(), std::nullopt);
  EXPECT_EQ(call(" \t1.2.3 \n"), std::vector<uint8_t>{0});
  // The second version also gets a success reply, although the first one, trimmed to "1.2.3",
  // stays in force.
  EXPECT_EQ(call("9.9"), std::vector<uint8_t>{0});
  EXPECT_EQ(network::app_version(), std::optional<std::string>("1.2.3"));
  // With no bytes at all, not even the length of the text can be read, so the reply is a panic. It
  // has to be freed like any other.
  KvSyncReply bad = bridge_dispatch_sync(115, nullptr, 0, 0);
  EXPECT_EQ(bad.data[0], kActionPanic);
  bridge_free_sync_reply(bad.data, bad.length);
}

}  // namespace
}  // namespace korvane::bridge
