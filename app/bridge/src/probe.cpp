#include "probe.hpp"

#include <async/mpsc.hpp>
#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <chrono>
#include <random>

namespace korvane::bridge {
namespace {

bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1) != 0;
}

struct Report {
  ProbeReportKind kind;
  uint32_t index;
};

asio::awaitable<void> worker(async::mpsc::Sender<Report> tx, async::CancelToken token, ProbeParams p) {
  if (!(co_await tx.send(Report{ProbeReportKind::started, 0}))) co_return;
  for (uint32_t i = 0; i < p.total; ++i) {
    if (p.item_delay_micros != 0) co_await async::sleep_for(std::chrono::microseconds(p.item_delay_micros));
    if (p.non_blocking) {
      auto put = tx.try_send(Report{ProbeReportKind::item, i});
      if (put) continue;
      Report overflow{ProbeReportKind::overflow, i};
      co_await tx.send(overflow);
      co_return;
    }
    // Blocking: the first of the queue taking the item and the token; when both are possible
    // at once, the order in which they are looked at is drawn afresh for each item.
    Report item{ProbeReportKind::item, i};
    bool token_first = coin();
    bool cancelled = false;
    if (token_first && token.is_cancelled()) {
      cancelled = true;
    } else {
      auto put = tx.try_send(item);
      if (!put && put.error() == async::ChannelError::Closed) co_return;
      if (!put) {
        if (token.is_cancelled()) {
          cancelled = true;
        } else {
          auto r = co_await async::with_cancel(token, tx.send(item));
          if (!r) cancelled = true;
          else if (!*r) co_return;  // queue closed
        }
      }
    }
    if (cancelled) {
      Report report{ProbeReportKind::cancelled, i};
      co_await tx.send(report);
      co_return;
    }
  }
  Report finished{ProbeReportKind::finished, p.total};
  co_await tx.send(finished);
}

Writer encode_report(const Report& r, uint32_t total) {
  Writer w(kActionSuccess);
  w.i32(static_cast<int32_t>(r.kind));
  w.u32(r.index);
  w.u32(total);
  return w;
}

asio::awaitable<void> run(StreamHandle stream, async::CancelToken token,
                          std::shared_ptr<std::atomic<uint32_t>> counter, ProbeParams p) {
  auto [tx, rx] = async::mpsc::channel<Report>(p.queue_capacity);
  auto ex = co_await asio::this_coro::executor;
  auto producer = async::spawn(ex, worker(std::move(tx), token, p));
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) break;  // the worker ended and everything it sent was posted
    if (post_item(stream, encode_report(*next, p.total))) {
      token.cancel();
      break;
    }
  }
  // Let go of the receiving end first: a worker blocked on a full queue then fails its send at
  // once instead of waiting for a place that nobody will free.
  rx.close();
  co_await producer.join();
  counter->fetch_sub(1);
}

}  // namespace

std::optional<std::string> check_probe_params(const ProbeParams& p) {
  if (p.total < 1 || p.total > kMaxProbeTotal) return "total must be within 1..=" + std::to_string(kMaxProbeTotal);
  if (p.queue_capacity < 1 || p.queue_capacity > kMaxProbeQueue)
    return "queue_capacity must be within 1..=" + std::to_string(kMaxProbeQueue);
  if (p.item_delay_micros > kMaxProbeDelay) return "item_delay_micros must be within 0..=" + std::to_string(kMaxProbeDelay);
  return std::nullopt;
}

void start_probe_run(asio::any_io_executor executor, StreamHandle stream, async::CancelToken token,
                     std::shared_ptr<std::atomic<uint32_t>> counter, ProbeParams params) {
  async::spawn(executor, run(std::move(stream), std::move(token), std::move(counter), params));
}

}  // namespace korvane::bridge
