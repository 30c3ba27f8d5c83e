// Nothing committed is lost: a child process commits rows through the storage thread in a loop and
// reports each committed row on a pipe; it is killed with SIGKILL at a random point, and the file
// must then open, pass the integrity checks and hold every row that was reported.
#include "test_util.hpp"

#include <korvane/storage/records.hpp>
#include <korvane/storage/worker.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::storage {
namespace {

[[noreturn]] void commit_loop(const std::string& dir, int report_fd, int first) {
  auto store = open_store(dir, testing::test_secret());
  if (!store) _exit(2);
  auto owner = spawn_worker(std::move(*store), testing::test_secret());
  if (!owner) _exit(3);
  for (int i = first;; ++i) {
    std::string key = "row/" + std::to_string(i);
    auto r = owner->call<void>([&](auto reply) {
      return request::InsertRecords{{{key, base::Bytes(300, static_cast<uint8_t>(i))}}, std::move(reply)};
    });
    if (!r) _exit(4);
    // Reported only after the reply said committed.
    std::string line = std::to_string(i) + "\n";
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  }
}

TEST(CrashTest, RowsReportedCommittedSurviveSigkill) {
  testing::TempDir dir;
  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::set<int> reported;
  int next = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      commit_loop(dir.path(), fds[1], next);
    }
    ::close(fds[1]);
    // Let it run 20 to 300 ms (the first round also builds the schema), reading its reports.
    auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + rng() % 280);
    std::string buffer;
    char chunk[4096];
    bool killed = false;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
      if (!killed && left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, killed ? 1000 : static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (p.revents == 0) continue;
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;  // the child is gone and the pipe drained
      buffer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      int i = std::stoi(buffer.substr(start, nl - start));
      reported.insert(i);
    }
    // A row may have committed without being reported: each round writes keys of its own range.
    next = 1000000 * (round + 1);
    {
      auto store = open_store(dir.path(), testing::test_secret());
      ASSERT_TRUE(store.has_value()) << "round " << round << ": " << error_name(store.error());
      auto& conn = store->connection();
      ASSERT_TRUE(integrity_check(conn).has_value());
      for (int i : reported) {
        auto row = records::get(conn, "row/" + std::to_string(i));
        ASSERT_TRUE(row.has_value() && row->has_value()) << "round " << round << " lost row " << i;
        EXPECT_EQ((*row)->size(), 300u);
      }
      EXPECT_GE(*query_int(conn, "SELECT count(*) FROM records WHERE id LIKE 'row/%'"),
                static_cast<int64_t>(reported.size()));
    }
  }
  EXPECT_GT(reported.size(), 12u);
}

}  // namespace
}  // namespace korvane::storage
