// How a live sender gets a new stream after writing failed: whether resuming is allowed now (the
// "session_resume" switch), making sure a connection to the peer exists, reopening the stream on
// the service's protocol, and whether the new stream's path may carry the session.
#pragma once

#include <p2p/host.hpp>

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>

namespace korvane::live_stream {

struct ResumeHooks {
  std::function<bool()> enabled;
  std::function<asio::awaitable<void>()> ensure_connected;
  std::function<asio::awaitable<std::optional<p2p::StreamPtr>>()> reopen;
  std::function<asio::awaitable<bool>()> path_allows;
};

}  // namespace korvane::live_stream
