// The next event of a broadcast subscription for a task that reads one until it is told to stop.
#pragma once

#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/select.hpp>

#include <optional>
#include <utility>

namespace async {

// The next event, past any gap the receiver fell behind on (the events skipped are gone); none
// once the token is cancelled or every sender is gone.
template <class T>
asio::awaitable<std::optional<T>> next_event(const CancelToken& token, broadcast::Receiver<T>& events) {
  for (;;) {
    auto got = co_await select(token, events);
    if (got.index() == 0) co_return std::nullopt;
    auto& event = std::get<1>(got);
    if (event) co_return std::move(*event);
    if (event.error().kind == broadcast::RecvErrorKind::Closed) co_return std::nullopt;
  }
}

}  // namespace async
