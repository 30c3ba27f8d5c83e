// Probe runs: synthetic stream items whose number, pace and queueing the UI chooses, produced
// on one task, passed through a bounded queue and posted by a second.
#pragma once

#include "post.hpp"

#include <async/cancel.hpp>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace korvane::bridge {

enum class ProbeReportKind : int32_t { started = 0, item = 1, finished = 2, cancelled = 3, overflow = 4 };

struct ProbeParams {
  uint32_t total = 0;
  uint32_t queue_capacity = 0;
  bool non_blocking = false;
  uint32_t item_delay_micros = 0;
};

inline constexpr uint32_t kMaxProbeTotal = 100000;
inline constexpr uint32_t kMaxProbeQueue = 4096;
inline constexpr uint32_t kMaxProbeDelay = 100000;

// The first failing range check's text, if any.
std::optional<std::string> check_probe_params(const ProbeParams& p);

// Starts the run on `executor`. The caller has added 1 to `counter`; the run subtracts it when
// it ends, however it ends.
void start_probe_run(asio::any_io_executor executor, StreamHandle stream, async::CancelToken token,
                     std::shared_ptr<std::atomic<uint32_t>> counter, ProbeParams params);

}  // namespace korvane::bridge
