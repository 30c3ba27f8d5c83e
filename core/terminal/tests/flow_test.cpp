// Flow control both ways: a stalled consumer holds the remote side back without losing bytes or
// growing memory; a large paste into an echoing remote completes; a cancel ends a session whose
// remote has stopped reading.
#include "session_support.hpp"
#include "sshd_harness.hpp"

#include <crypto/crypto.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace terminal_test {
namespace {

using namespace std::chrono_literals;

// Under a sanitizer freed blocks sit in a quarantine and stay resident, so every buffer the
// session churned through before the stall still counts towards the process's memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kHeldOutputBoundKiB = 48 * 1024;
#else
constexpr long kHeldOutputBoundKiB = 24 * 1024;
#endif

std::string make_random_file(const std::string& name, size_t mib) {
  const std::string path = scratch() + "/" + name;
  sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + path + " && chmod 0644 " + path);
  return path;
}

// Writes `data` through write_input in pieces of 8192 bytes; counts the pieces queued.
asio::awaitable<base::Result<void, TerminalError>> paste(async::mpsc::Sender<TerminalInput> input,
                                                         std::shared_ptr<const std::string> data,
                                                         std::shared_ptr<std::atomic<size_t>> queued) {
  for (size_t at = 0; at < data->size(); at += kMaxInputBytes) {
    size_t n = std::min(kMaxInputBytes, data->size() - at);
    base::Bytes piece(data->begin() + at, data->begin() + at + n);
    auto r = co_await write_input(input, std::move(piece));
    if (!r) co_return r;
    ++*queued;
  }
  co_return base::Result<void, TerminalError>{};
}

// Output of 64 MiB to a consumer that stalls after the first MiB, then resumes: every byte in
// order, no event above 32768 bytes, memory flat while stalled and far below the output's size.
TEST(Flow, StalledConsumerLosesNothing) {
  constexpr size_t kMiB = 64;
  const std::string file = make_random_file("big", kMiB);
  const std::string remote_digest = sh_out("sha256sum " + file).substr(0, 64);
  Runtime rt;
  Sshd d({});
  auto p = params(d.port());
  p.command = "stty raw -echo; cat " + file;
  const long rss_start = vm_kib("VmRSS");
  Term t(rt, p);
  ASSERT_EQ(kind_of(t.until_connected().back()), EventKind::Connected);
  crypto::Sha256 digest;
  size_t total = 0, largest = 0;
  bool stalled = false;
  long rss_early = 0, rss_late = 0;
  std::optional<TerminalEvent> last;
  while (auto e = t.next()) {
    if (kind_of(*e) != EventKind::Output) {
      last = std::move(e);
      continue;
    }
    auto& data = std::get<Output>(*e).data;
    largest = std::max(largest, data.size());
    total += data.size();
    digest.update(data);
    if (!stalled && total >= (1u << 20)) {
      stalled = true;
      std::this_thread::sleep_for(500ms);
      rss_early = vm_kib("VmRSS");
      std::this_thread::sleep_for(1000ms);
      rss_late = vm_kib("VmRSS");
    }
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(kind_of(*last), EventKind::Closed);
  EXPECT_EQ(std::get<Closed>(*last).exit_status, 0u);
  EXPECT_EQ(total, kMiB << 20);
  EXPECT_EQ(base::hex_encode(digest.finish()), remote_digest);
  EXPECT_LE(largest, kMaxOutputEvent);
  EXPECT_LT(rss_late - rss_early, 1024) << "memory grew while the consumer stalled";
  // Bounded by 256 events of 32768 bytes and the SSH window, not by the output's size.
  EXPECT_LT(rss_late - rss_start, kHeldOutputBoundKiB);
}

// A 4 MiB paste into a remote cat comes back byte for byte: input keeps flowing while output is
// handed out, and neither side waits for the other for ever.
TEST(Flow, LargePasteEchoes) {
  const std::string file = make_random_file("paste", 4);
  auto data = std::make_shared<const std::string>(read_file(file));
  Runtime rt;
  Sshd d({});
  auto p = params(d.port());
  p.command = "stty raw -echo -iexten; printf READY; exec cat";
  Term t(rt, p);
  ASSERT_EQ(kind_of(t.until_connected().back()), EventKind::Connected);
  ASSERT_EQ(t.output_until([](const std::string& s) { return s.size() >= 5; }), "READY");
  auto queued = std::make_shared<std::atomic<size_t>>(0);
  auto done = asio::co_spawn(rt.io(), paste(t.handle().input, data, queued), asio::use_future);
  std::string echo = t.output_until([&](const std::string& s) { return s.size() >= data->size(); }, 60s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_EQ(echo.size(), data->size());
  EXPECT_TRUE(echo == *data);
}

// The remote stops reading: writes pile up until the input queue is full; a cancel then ends the
// session at once with closed, and the waiting writer gets closed.
TEST(Flow, CancelDuringStuckWrite) {
  Runtime rt;
  Sshd d({});
  auto p = params(d.port());
  p.command = "stty raw -echo -iexten; printf READY; exec sleep 600";
  Term t(rt, p);
  ASSERT_EQ(kind_of(t.until_connected().back()), EventKind::Connected);
  ASSERT_EQ(t.output_until([](const std::string& s) { return s.size() >= 5; }), "READY");
  auto data = std::make_shared<const std::string>(std::string(64u << 20, 'p'));
  auto queued = std::make_shared<std::atomic<size_t>>(0);
  auto done = asio::co_spawn(rt.io(), paste(t.handle().input, data, queued), asio::use_future);
  // Wait until the writer makes no progress any more.
  size_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(300ms);
    size_t now = *queued;
    if (now == seen && now > 0) break;
    seen = now;
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout) << "the writer was never held back";
  EXPECT_LT(*queued * kMaxInputBytes, data->size());
  auto start = std::chrono::steady_clock::now();
  t.handle().cancel.cancel();
  auto ev = t.rest(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(ev.empty());
  ASSERT_EQ(kind_of(ev.back()), EventKind::Closed);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TerminalError::Closed);
}

// Keystrokes one at a time: every byte comes back from a remote cat before the next is sent.
TEST(Flow, KeystrokesEchoOneByOne) {
  Runtime rt;
  Sshd d({});
  auto p = params(d.port());
  p.command = "stty raw -echo -iexten; printf R; exec cat";
  Term t(rt, p);
  ASSERT_EQ(kind_of(t.until_connected().back()), EventKind::Connected);
  ASSERT_EQ(t.output_until([](const std::string& s) { return !s.empty(); }), "R");
  for (int i = 0; i < 500; ++i) {
    const std::string key(1, char('a' + i % 26));
    ASSERT_TRUE(t.write(key)) << i;
    ASSERT_EQ(t.output_until([](const std::string& s) { return !s.empty(); }, 5s), key) << i;
  }
}

}  // namespace
}  // namespace terminal_test
