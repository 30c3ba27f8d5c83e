// Failures of the MLS worker and of its clients in one result type.
//
// A handler answers one of the worker's kinds (values 1..7); a client operation adds the three
// failures of the request path itself (busy, timeout, unavailable). Both live in one enumeration
// with one table of numbers and texts, so a caller can never mistake a queue failure for a
// handler's answer.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::mls_worker {

enum class Failure : uint8_t {
  // The worker's kinds, numbered as on every reply.
  TooLarge = 1,         // a received item is larger than its limit
  Invalid = 2,          // a bad or inconsistent request, input that does not decode
  MlsFailed = 3,        // the MLS library failed or refused
  Storage = 4,          // a storage request failed, was refused or timed out
  State = 5,            // state that must exist is missing or inconsistent; rebuild failed
  Snapshot = 6,         // snapshot, restore or export of the state failed
  Refused = 7,          // refused by the handler's own rule
  // The request path: never sent by a handler.
  Busy = 0x81,          // the lane was full at the moment of sending
  TimedOut = 0x82,      // no answer within the request time limit
  Unavailable = 0x83,   // the worker has ended or dropped the request without answering
};

std::string_view error_text(Failure f);
// The one byte a reply carries; the client failures have no reply byte.
std::optional<uint8_t> reply_byte(Failure f);
// The failure of a reply byte; bytes outside 1..7 are not replies.
std::optional<Failure> from_reply_byte(uint8_t b);
bool is_client_failure(Failure f);

template <class T>
using Result = base::Result<T, Failure>;

}  // namespace korvane::mls_worker
