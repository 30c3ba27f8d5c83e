// The answer to one local IPC request, as the request handlers give it and the sessions send it.
#pragma once

#include <korvane/local_ipc/frame.hpp>

#include <base/bytes.hpp>

namespace korvane::daemon {

using local_ipc::LocalIpcOperation;
using local_ipc::LocalIpcResponseError;

// What a handler answers: an error number with an empty payload, or Ok with a payload.
struct Answer {
  LocalIpcResponseError error = LocalIpcResponseError::ok;
  base::Bytes payload;
  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace korvane::daemon
