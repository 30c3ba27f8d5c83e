// Per-peer delivery: the job queue's one waiting place, at most 8 sends of a peer at once, frames
// of a stopped transfer not started, and a peer whose sends hang never holding up another.
#include <korvane/transfer/delivery.hpp>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace korvane::transfer {
namespace {

protocol::DeviceId device(uint8_t b) {
  protocol::DeviceId d{};
  d.fill(b);
  return d;
}

base::Uuid transfer(uint8_t b) {
  base::Uuid u{};
  u.fill(b);
  return u;
}

// A job of `frames` envelopes; each envelope's first byte is its transfer's, its second its index.
DeliveryJob job(uint8_t id, uint8_t frames) {
  DeliveryJob j{transfer(id), {}};
  for (uint8_t f = 0; f < frames; ++f) j.frames.push_back(base::Bytes{id, f});
  return j;
}

// A transport whose sends to a hanging peer finish only when the test lets them, oldest first.
struct Transport {
  std::map<protocol::DeviceId, std::vector<base::Bytes>> started;
  std::map<protocol::DeviceId, size_t> finished;
  std::map<protocol::DeviceId, bool> hangs;
  std::deque<async::mpsc::Sender<char>> held;

  SendEnvelope send() {
    return [this](const protocol::DeviceId& peer, base::Bytes envelope) -> asio::awaitable<bool> {
      started[peer].push_back(envelope);
      if (hangs[peer]) {
        auto [go, wait] = async::mpsc::channel<char>(1);
        held.push_back(std::move(go));
        (void)co_await wait.recv();
      }
      ++finished[peer];
      co_return true;
    };
  }
  void release(size_t n) {
    for (; n > 0 && !held.empty(); --n) {
      (void)held.front().try_send(1);
      held.pop_front();
    }
  }
};

class DeliveryTest : public ::testing::Test {
 protected:
  std::unique_ptr<Delivery> make(const protocol::DeviceId& peer) {
    return std::make_unique<Delivery>(peer, io.get_executor(), transport.send(), stopped[peer] = std::make_shared<StoppedSet>(),
                                      reports);
  }
  void run() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  Transport transport;
  int wakes = 0;
  std::shared_ptr<DeliveryReports> reports = std::make_shared<DeliveryReports>([this] { ++wakes; });
  std::map<protocol::DeviceId, std::shared_ptr<StoppedSet>> stopped;
};

TEST_F(DeliveryTest, ASecondJobIsHandedBackUntilTheTaskTookTheFirstAndThePeerIsReported) {
  auto d = make(device(1));
  ASSERT_TRUE(d->has_room());
  EXPECT_FALSE(d->enqueue(job(1, 2)));
  EXPECT_FALSE(d->has_room());
  auto back = d->enqueue(job(2, 3));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transfer_id, transfer(2));
  EXPECT_EQ(back->frames.size(), 3u);
  EXPECT_EQ(wakes, 0);

  run();
  EXPECT_TRUE(d->has_room());
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(reports->take(), std::vector<protocol::DeviceId>{device(1)});
  EXPECT_TRUE(reports->take().empty());
  EXPECT_EQ(transport.started[device(1)], (std::vector<base::Bytes>{{1, 0}, {1, 1}}));
  EXPECT_FALSE(d->enqueue(std::move(*back)));
  run();
  EXPECT_EQ(transport.finished[device(1)], 5u);
}

TEST_F(DeliveryTest, AtMostEightSendsRunAtOnceInFrameOrderAndAStoppedTransfersRestIsNotStarted) {
  const auto peer = device(1);
  transport.hangs[peer] = true;
  auto d = make(peer);
  ASSERT_FALSE(d->enqueue(job(1, 16)));
  run();
  ASSERT_EQ(transport.started[peer].size(), 8u);
  transport.release(2);
  run();
  ASSERT_EQ(transport.started[peer].size(), 10u);
  for (uint8_t f = 0; f < 10; ++f) EXPECT_EQ(transport.started[peer][f], (base::Bytes{1, f}));

  // Stopped: the frames in flight finish, none of the other six starts; the next job goes out.
  stopped[peer]->insert(transfer(1));
  ASSERT_FALSE(d->enqueue(job(2, 3)));
  transport.release(8);
  run();
  EXPECT_EQ(transport.finished[peer], 10u);
  ASSERT_EQ(transport.started[peer].size(), 13u);
  transport.release(3);
  run();
  EXPECT_EQ(transport.finished[peer], 13u);
  EXPECT_EQ(transport.started[peer][10], (base::Bytes{2, 0}));
  EXPECT_EQ(transport.started[peer][12], (base::Bytes{2, 2}));
}

TEST_F(DeliveryTest, APeerWhoseSendsHangDoesNotDelayAnother) {
  transport.hangs[device(1)] = true;
  auto slow = make(device(1));
  auto fast = make(device(2));
  ASSERT_FALSE(slow->enqueue(job(1, 16)));
  run();
  ASSERT_FALSE(slow->enqueue(job(2, 16)));  // waits behind the first
  ASSERT_FALSE(fast->enqueue(job(3, 16)));
  run();
  EXPECT_EQ(transport.started[device(1)].size(), 8u);
  EXPECT_FALSE(slow->has_room());
  EXPECT_EQ(transport.finished[device(2)], 16u);
  ASSERT_FALSE(fast->enqueue(job(4, 16)));
  run();
  EXPECT_EQ(transport.finished[device(2)], 32u);
  EXPECT_EQ(transport.finished[device(1)], 0u);
}

TEST_F(DeliveryTest, DroppingTheDeliverySendsTheWaitingJobAndEndsTheTask) {
  auto d = make(device(1));
  ASSERT_FALSE(d->enqueue(job(1, 4)));
  d.reset();
  run();
  EXPECT_EQ(transport.finished[device(1)], 4u);
  EXPECT_TRUE(io.stopped());  // nothing of the task is left on the context
}

}  // namespace
}  // namespace korvane::transfer
