// Each served peer's frames go out through a delivery task of its own, so that sending never holds
// up the run loop and one peer's slow connection never delays another. The run loop hands over
// the sealed frames of one chunk as a job, into a queue with room for one waiting job; the task
// starts a job's frames in order, at most 8 sends at once, and skips the frames not yet started
// of a transfer the peer has stopped. The outcome of a send is not reported: a frame that did not
// arrive leaves its chunk incomplete, and the receiver asks for it again. Each job the task takes
// is reported, and the run loop woken, so that it serves the peer's next chunk request.
#pragma once

#include <korvane/protocol/types.hpp>
#include <korvane/transfer/server.hpp>

#include <async/mpsc.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::transfer {

inline constexpr size_t kFrameSendsInFlight = 8;

// The sealed frames of one served chunk, in frame order.
struct DeliveryJob {
  base::Uuid transfer_id{};
  std::vector<base::Bytes> frames;
};

// Hands one sealed envelope over to the transport for the peer; true once the peer accepted it.
using SendEnvelope = std::function<asio::awaitable<bool>(const protocol::DeviceId&, base::Bytes)>;

// The peers whose delivery task took a job since the run loop last looked; reporting one wakes
// the run loop.
class DeliveryReports {
 public:
  explicit DeliveryReports(std::function<void()> wake) : wake_(std::move(wake)) {}
  // From any thread; a peer already reported is not added twice.
  void report(const protocol::DeviceId& peer);
  // The reported peers in the order they were first reported; the list is emptied.
  std::vector<protocol::DeviceId> take();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::vector<protocol::DeviceId> peers_;
};

// One peer's job queue and the task that sends its jobs, started on `io` when made. Dropping it
// closes the queue: the task sends the job still waiting and ends; sends already started finish.
class Delivery {
 public:
  Delivery(protocol::DeviceId peer, asio::any_io_executor io, SendEnvelope send, std::shared_ptr<StoppedSet> stopped,
           std::shared_ptr<DeliveryReports> reports);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Whether the queue can take a job now.
  bool has_room() const;
  // Puts the job into the queue without waiting. A job already waiting, or a task that has
  // ended, refuses it: the job comes back.
  std::optional<DeliveryJob> enqueue(DeliveryJob job);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::optional<async::mpsc::Sender<DeliveryJob>> jobs_;
};

}  // namespace korvane::transfer
