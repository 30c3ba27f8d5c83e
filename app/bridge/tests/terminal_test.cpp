// The terminal calls against a real OpenSSH server in private namespaces: one session at a time,
// input limits, resizes, reopening, and writes that wait on a remote that stops reading.
#include "call_support.hpp"
#include "recorder.hpp"

#include "sshd_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using bridge_test::Args;
using bridge_test::call;
using bridge_test::next_port;
using bridge_test::Recorder;
using namespace std::chrono_literals;

constexpr uint8_t kSuccess = 0, kError = 1, kEnd = 2;

// A core object through the entry points: daemon mode in a runtime folder where no daemon runs
// (the terminal calls are the library's own in both modes).
uint64_t new_core() {
  static const bool folder = [] {
    static char dir[] = "/tmp/korvane-terminal-test-XXXXXX";
    return mkdtemp(dir) != nullptr && setenv("XDG_RUNTIME_DIR", dir, 1) == 0;
  }();
  if (!folder) return 0;
  int64_t port = next_port();
  bridge_dispatch_async(15, port, nullptr, 0, 0);
  auto m = Recorder::get().wait(port, 1);
  uint64_t h = 0;
  if (!m.empty() && m[0].size() == 13) std::memcpy(&h, m[0].data() + 1, 8);
  return h;
}

Args open_args(const std::string& host, uint16_t port, int64_t stream, const char* command = nullptr) {
  Args a;
  a.text(host).u16(port).text(terminal_test::kUser).u16(80).u16(24);
  if (command) a.some_text(command);
  else a.none();
  a.none().text(std::to_string(stream));
  return a;
}

// The kind of a terminal record on the stream, -1 for the stream's end.
int32_t kind_of(const std::vector<uint8_t>& m) {
  if (m.size() == 1 && m[0] == kEnd) return -1;
  int32_t k = -2;
  if (m.size() >= 5) std::memcpy(&k, m.data() + 1, 4);
  return k;
}

// Waits until the stream has carried a record of `kind` (or its end, for -1).
bool stream_shows(int64_t stream, int32_t kind, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t seen = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto m = Recorder::get().wait(stream, seen + 1, 1s);
    for (; seen < m.size(); ++seen)
      if (kind_of(m[seen]) == kind) return true;
  }
  return false;
}

// Waits until the output records of the stream contain `text`.
bool output_shows(int64_t stream, const std::string& text, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string out;
    for (auto& m : Recorder::get().wait(stream, 1, 1s))
      if (kind_of(m) == 3) out.append(m.begin(), m.end());
    if (out.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

size_t replies(int64_t port) {
  auto& r = Recorder::get();
  std::lock_guard lock(r.mu);
  return r.messages[port].size();
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { bridge_register_post(&Recorder::post); }
};

TEST_F(Terminal, OneSessionAtATimeWithItsLimitsAndAReopen) {
  terminal_test::Sshd sshd({});
  uint64_t h = new_core();
  ASSERT_NE(h, 0u);

  struct Refusal {
    std::string host;
    std::string text;
  };
  for (const auto& r : {Refusal{"localhost", "terminal destination is invalid"},
                        Refusal{"100.64.0", "terminal destination is invalid"},
                        Refusal{"8.8.8.8", "terminal: invalid_destination"}}) {
    auto got = call(67, h, open_args(r.host, sshd.port(), next_port()));
    EXPECT_EQ(got.action, kError) << r.host;
    EXPECT_EQ(got.text, r.text) << r.host;
  }
  EXPECT_EQ(call(112, h, Args().bytes(1)).text, "no terminal session is open");
  EXPECT_EQ(call(81, h, Args().u16(80).u16(24)).text, "no terminal session is open");
  EXPECT_EQ(call(12, h, {}).action, kSuccess);

  int64_t stream = next_port();
  ASSERT_EQ(call(67, h, open_args(terminal_test::kServer4, sshd.port(), stream)).action, kSuccess);
  ASSERT_TRUE(stream_shows(stream, 2)) << "connected";
  EXPECT_EQ(call(67, h, open_args(terminal_test::kServer4, sshd.port(), next_port())).text,
            "a terminal session is already open");

  EXPECT_EQ(call(112, h, Args().bytes(8192, ' ')).action, kSuccess);
  EXPECT_EQ(call(112, h, Args().bytes(8193, ' ')).text, "terminal: oversized");
  EXPECT_EQ(call(112, h, Args().bytes(0)).text, "terminal: oversized");
  EXPECT_EQ(call(81, h, Args().u16(100).u16(0)).text, "terminal: invalid_destination");
  EXPECT_EQ(call(81, h, Args().u16(0).u16(30)).text, "terminal: invalid_destination");
  EXPECT_EQ(call(81, h, Args().u16(100).u16(30)).action, kSuccess);
  EXPECT_EQ(call(112, h, Args().text("\nstty size; echo done-$((6*7))\n")).action, kSuccess);
  EXPECT_TRUE(output_shows(stream, "30 100")) << "the resize reached the terminal";
  EXPECT_TRUE(output_shows(stream, "done-42"));

  EXPECT_EQ(call(12, h, {}).action, kSuccess);
  EXPECT_TRUE(stream_shows(stream, -1)) << "the stream ends with the session";

  // A new session once the old one is gone.
  int64_t again = next_port();
  ASSERT_EQ(call(67, h, open_args(terminal_test::kServer6, sshd.port(), again)).action, kSuccess);
  ASSERT_TRUE(stream_shows(again, 2));
  EXPECT_EQ(call(112, h, Args().text("echo again-$((6*7))\n")).action, kSuccess);
  EXPECT_TRUE(output_shows(again, "again-42"));
  EXPECT_EQ(call(12, h, {}).action, kSuccess);
  EXPECT_TRUE(stream_shows(again, -1));
  core_handle_release(h);
}

// A remote that stops reading: writes wait for room, each on a task rather than a worker, so
// other calls answer meanwhile; closing replies at once and every waiting write ends "closed".
TEST_F(Terminal, WritesWaitingOnAStalledRemoteHoldNoWorkerAndEndAtClose) {
  terminal_test::Sshd sshd({});
  uint64_t h = new_core();
  ASSERT_NE(h, 0u);
  int64_t stream = next_port();
  ASSERT_EQ(call(67, h, open_args(terminal_test::kServer4, sshd.port(), stream, "stty raw -echo; sleep 120")).action,
            kSuccess);
  ASSERT_TRUE(stream_shows(stream, 2));

  constexpr int kWrites = 800;
  std::vector<int64_t> ports;
  for (int i = 0; i < kWrites; ++i) {
    Args a = Args().bytes(8192, 'x');
    std::vector<uint8_t> buf(8);
    std::memcpy(buf.data(), &h, 8);
    buf.insert(buf.end(), a.b.begin(), a.b.end());
    core_handle_retain(h);
    int64_t port = next_port();
    uint8_t* p = bridge_buffer_alloc(static_cast<int32_t>(buf.size()));
    std::memcpy(p, buf.data(), buf.size());
    bridge_dispatch_async(112, port, p, static_cast<int32_t>(buf.size()), static_cast<int32_t>(buf.size()));
    ports.push_back(port);
  }
  // Let the remote window and the input queue fill.
  size_t answered = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(100ms);
    size_t now = 0;
    for (auto p : ports) now += replies(p);
    if (i > 10 && now == answered) break;
    answered = now;
  }
  ASSERT_LE(answered + 200, size_t(kWrites)) << "at least 200 writes wait";

  // Other calls answer while the writes wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(49, h, {}).text, "list services: not_initialized");  // no daemon runs here
  EXPECT_EQ(call(81, h, Args().u16(0).u16(1)).text, "terminal: invalid_destination");
  EXPECT_EQ(call(12, h, {}).action, kSuccess);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  size_t closed = 0;
  for (auto p : ports) {
    auto m = Recorder::get().wait(p, 1, 10s);
    ASSERT_EQ(m.size(), 1u);
    std::string text = m[0].size() > 5 ? std::string(m[0].begin() + 5, m[0].end()) : "";
    if (m[0][0] == kError) {
      EXPECT_EQ(text, "terminal: closed");
      ++closed;
    } else {
      EXPECT_EQ(m[0][0], kSuccess);
    }
  }
  EXPECT_GE(closed, 200u);
  EXPECT_TRUE(stream_shows(stream, -1));
  core_handle_release(h);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string missing = terminal_test::enter_namespace();
  if (!missing.empty()) {
    std::fprintf(stderr, "app_bridge_terminal_test: %s\n", missing.c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  terminal_test::sh("rm -rf " + terminal_test::scratch());
  return rc;
}
