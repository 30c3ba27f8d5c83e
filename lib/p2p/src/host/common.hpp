// Small pieces every part of the host shares: the clock, error values and the liveness token
// that keeps queued work off a host that is gone.
#pragma once

#include <p2p/error.hpp>

#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace p2p::detail {

using SteadyClock = std::chrono::steady_clock;

inline Error err(P2pError k, std::string cause = {}) { return Error(k, std::move(cause)); }

// Expires with its owner. Work posted to the io_context, and timer or socket handlers, check it
// first: the context may run them after the owner is gone, and a handler already queued when its
// timer or socket goes away still runs with no error, so cancelling alone does not keep it off
// freed state.
class Liveness {
 public:
  explicit Liveness(asio::io_context& io) : io_(io) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Wraps a handler taking an error code.
  template <class F>
  auto guard(F&& fn) const {
    return [w = std::weak_ptr<void>(token_), fn = std::forward<F>(fn)](const asio::error_code& ec) mutable {
      if (!w.expired()) fn(ec);
    };
  }

  // Expired once the owner is gone: for a caller that must notice it while calling out.
  std::weak_ptr<void> token() const { return token_; }

  template <class F>
  void post(F&& fn) const {
    asio::post(io_, [w = std::weak_ptr<void>(token_), fn = std::forward<F>(fn)]() mutable {
      if (!w.expired()) fn();
    });
  }

 private:
  asio::io_context& io_;
  std::shared_ptr<void> token_ = std::make_shared<int>(0);
};

}  // namespace p2p::detail
