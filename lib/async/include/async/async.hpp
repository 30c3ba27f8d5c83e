// The async primitives in one include. Built on standalone Asio with C++20 coroutines
// (asio::awaitable, use_awaitable, cancellation slots).
//
// Conventions shared by all of them:
// - Errors are values (base::Result). Cancellation is not an error value: a cancelled await ends
//   the awaiting coroutine with asio::system_error(operation_aborted), exactly as Asio's own
//   operations do, and the boundaries turn it into a value: JoinHandle::join (Aborted),
//   with_timeout (TimedOut), with_cancel (Cancelled).
// - Every await here is cancellable through the awaiting coroutine's cancellation slot, and one
//   started after the coroutine was cancelled ends at once.
// - Waiters are resumed on their own executor; senders and plain-thread calls may be made from
//   any thread. A coroutine that uses with_timeout, with_cancel or select, or that is aborted,
//   should run on a strand or a single-threaded context: spawn() always gives it a strand.
// - g++ 12 destroys a brace-initialised aggregate temporary that appears inside a co_await
//   expression twice (`co_await tx.send(Request{id, std::move(reply)})`); build such a value in
//   a named variable first and move it in.
#pragma once

#include <async/blocking.hpp>
#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/errors.hpp>
#include <async/mpsc.hpp>
#include <async/oneshot.hpp>
#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>
#include <async/watch.hpp>
