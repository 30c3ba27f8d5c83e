// The service supervisor: one generic run loop per service. It owns the service's context, takes
// its mailbox, drives its tick, follows its control record (switch off, switch on, revive),
// catches its failures, restarts it with back-off or gives it up, and publishes its status.
#pragma once

#include <korvane/core/backoff.hpp>
#include <korvane/core/lanes.hpp>
#include <korvane/core/service.hpp>

#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/watch.hpp>

#include <asio/awaitable.hpp>

#include <memory>

namespace korvane::supervisor {

struct RunLoop {
  std::unique_ptr<services::Service> service;
  async::mpsc::Receiver<router::ServiceInbox> mailbox;
  async::watch::Receiver<ServiceControl> control;
  async::watch::Sender<ServiceStatus> status;
  async::CancelToken shutdown;
  core::Environment env;
};

// Runs until the token is cancelled or the mailbox closes; publishes stopped at the end.
asio::awaitable<void> run_service(RunLoop loop);

enum class GateOutcome { restart, gave_up, shutdown };

// Counts a failure now; publishes failed (more than five in 60 s) or restarting and waits the
// back-off with jitter, the token watched first.
asio::awaitable<GateOutcome> restart_gate(FailureHistory& history, async::watch::Sender<ServiceStatus>& status,
                                          const async::CancelToken& shutdown, const core::Environment& env);

}  // namespace korvane::supervisor
