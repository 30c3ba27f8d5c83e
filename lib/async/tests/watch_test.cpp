#include <async/task.hpp>
#include <async/watch.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "support.hpp"

namespace {

using async::ChannelError;

TEST(Watch, VersionsAndSeenMarks) {
  auto [tx, rx] = async::watch::channel<std::string>("a");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
  EXPECT_EQ(rx.try_changed().error(), ChannelError::Empty);

  tx.send("b");
  tx.send("c");  // a watch keeps the latest value only
  EXPECT_EQ(rx.version(), 2u);
  auto copy = rx;  // copies share nothing but the value
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), "c");
  EXPECT_TRUE(rx.has_changed());  // borrow() does not mark
  EXPECT_EQ(rx.get(), "c");
  EXPECT_FALSE(rx.has_changed());  // get() does
  EXPECT_TRUE(copy.has_changed());
  EXPECT_TRUE(copy.try_changed());
  EXPECT_FALSE(copy.has_changed());

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow().version(), 2u);
}

TEST(Watch, ChangedWaitsForNewerVersionThenClosed) {
  asio::io_context io;
  auto [tx, rx] = async::watch::channel<std::optional<bool>>(std::nullopt);
  std::thread writer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.send(true);
    // tx is dropped right after: the value must still be seen before Closed
  });
  auto out = async_test::run(io, [](async::watch::Receiver<std::optional<bool>>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto first = co_await rx.changed();
    out.push_back(first.has_value());
    out.push_back(rx.borrow()->value_or(false));
    auto second = co_await rx.changed();
    out.push_back(!second && second.error() == ChannelError::Closed);
    co_return out;
  }(rx));
  writer.join();
  EXPECT_EQ(out, (std::vector<int>{1, 1, 1}));
}

}  // namespace
