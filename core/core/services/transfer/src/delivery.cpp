#include <korvane/transfer/delivery.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <utility>

namespace korvane::transfer {

void DeliveryReports::report(const protocol::DeviceId& peer) {
  {
    std::lock_guard lock(mu_);
    if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) return;
    peers_.push_back(peer);
  }
  if (wake_) wake_();
}

std::vector<protocol::DeviceId> DeliveryReports::take() {
  std::lock_guard lock(mu_);
  return std::exchange(peers_, {});
}

// What the run loop and the task share: whether a job waits, and whether the task has ended.
struct Delivery::Shared {
  std::atomic<bool> waiting{false};
  std::atomic<bool> ended{false};
};

namespace {

asio::awaitable<void> deliver(protocol::DeviceId peer, async::mpsc::Receiver<DeliveryJob> jobs, SendEnvelope send,
                              std::shared_ptr<StoppedSet> stopped, std::shared_ptr<DeliveryReports> reports,
                              std::shared_ptr<std::atomic<bool>> waiting, std::shared_ptr<std::atomic<bool>> ended) {
  auto io = co_await asio::this_coro::executor;
  // Each started send reports its end here.
  auto [finished_tx, finished] = async::mpsc::unbounded_channel<char>();
  size_t in_flight = 0;
  for (;;) {
    auto job = co_await jobs.recv();
    if (!job) break;
    waiting->store(false);
    reports->report(peer);
    for (auto& frame : job->frames) {
      while (finished.try_recv()) --in_flight;
      while (in_flight >= kFrameSendsInFlight) {
        if (!co_await finished.recv()) break;
        --in_flight;
      }
      if (stopped->contains(job->transfer_id)) break;
      ++in_flight;
      asio::co_spawn(
          io,
          [send, peer, envelope = std::move(frame), done = finished_tx]() mutable -> asio::awaitable<void> {
            try {
              (void)co_await send(peer, std::move(envelope));
            } catch (...) {
              // A send that fails is like one that did not arrive.
            }
            (void)done.try_send(1);
          },
          asio::detached);
    }
  }
  ended->store(true);
}

}  // namespace

Delivery::Delivery(protocol::DeviceId peer, asio::any_io_executor io, SendEnvelope send,
                   std::shared_ptr<StoppedSet> stopped, std::shared_ptr<DeliveryReports> reports)
    : shared_(std::make_shared<Shared>()) {
  auto [tx, rx] = async::mpsc::channel<DeliveryJob>(1);
  jobs_.emplace(std::move(tx));
  // The task holds the two flags through aliasing pointers of the shared part.
  std::shared_ptr<std::atomic<bool>> waiting(shared_, &shared_->waiting);
  std::shared_ptr<std::atomic<bool>> ended(shared_, &shared_->ended);
  asio::co_spawn(io,
                 deliver(peer, std::move(rx), std::move(send), std::move(stopped), std::move(reports),
                         std::move(waiting), std::move(ended)),
                 asio::detached);
}

Delivery::~Delivery() { jobs_->close(); }

bool Delivery::has_room() const { return !shared_->waiting.load() && !shared_->ended.load(); }

std::optional<DeliveryJob> Delivery::enqueue(DeliveryJob job) {
  if (!has_room() || jobs_->is_closed()) return job;
  shared_->waiting.store(true);
  if (!jobs_->try_send(std::move(job))) {
    // Only a task that ended in the meantime refuses it; the job is gone with the queue.
    shared_->waiting.store(false);
    return DeliveryJob{};
  }
  return std::nullopt;
}

}  // namespace korvane::transfer
