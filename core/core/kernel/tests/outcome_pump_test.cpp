// The components' outbox run on a real store and the scripted transport: the pump that carries
// outcomes to the kernel may be waiting for the next one when the outbox stops, or ask for one
// after it stopped; either way it gets none.
#include "../components/bridge.hpp"
#include "../outbox/tests/harness.hpp"

#include "../../../storage/tests/test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace korvane::kernel {
namespace {

TEST(OutboxRun, TheNextOutcomeIsNoneWhileAndAfterTheOutboxStops) {
  storage::testing::TempDir dir;
  testing::Harness h(dir.path());
  h.open_store();
  auto run = std::make_shared<parts::OutboxRun>(
      parts::start_outbox(h.io_.get_executor(), h.owner(), h.transport().handle(), h.time()));

  // A reader already waiting when the stop comes, as the pump usually is.
  auto waiting = std::make_shared<std::promise<std::optional<parts::OutcomeItem>>>();
  auto waited = waiting->get_future();
  asio::co_spawn(h.io_, testing::fulfil<std::optional<parts::OutcomeItem>>(run->next(), waiting.get()), asio::detached);

  h.run(run->stop());
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waited.get().has_value());
  // A reader that comes back for more after the stop, as the pump does when the stop came while
  // it was handing an outcome to the kernel.
  EXPECT_FALSE(h.run(run->next()).has_value());
}

}  // namespace
}  // namespace korvane::kernel
