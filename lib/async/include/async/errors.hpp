// Error values of the async primitives.
#pragma once

#include <base/result.hpp>

#include <string_view>

namespace async {

// Outcomes of channel and one-shot operations that did not move a value.
enum class ChannelError {
  Full,      // a bounded channel has no free slot
  Empty,     // nothing to take right now
  Closed,    // the other side is gone, or the channel was closed (and, for receivers, drained)
  TimedOut,  // a blocking wait with a time limit ran out
};

constexpr std::string_view error_text(ChannelError e) {
  switch (e) {
    case ChannelError::Full: return "channel full";
    case ChannelError::Empty: return "channel empty";
    case ChannelError::Closed: return "channel closed";
    case ChannelError::TimedOut: return "timed out";
  }
  return "channel error";
}

// with_timeout: the time limit ran out first.
enum class TimeoutError { TimedOut };

constexpr std::string_view error_text(TimeoutError) { return "timed out"; }

// with_cancel: the token was cancelled first.
enum class CancelError { Cancelled };

constexpr std::string_view error_text(CancelError) { return "cancelled"; }

// How a spawned task ended when it gave no value.
enum class JoinErrorKind {
  Aborted,   // abort() was called and the task ended at one of its awaits
  Panicked,  // an exception escaped the task; its text is the error's cause
};

constexpr std::string_view error_text(JoinErrorKind k) {
  switch (k) {
    case JoinErrorKind::Aborted: return "task aborted";
    case JoinErrorKind::Panicked: return "ended by panic";
  }
  return "task error";
}

using JoinError = base::Error<JoinErrorKind>;

}  // namespace async
