// The errors of the daemon program and their fixed texts. A failed run is one DaemonError; its
// line on standard error is "korvaned: " and text(), and its exit status is 70 for core_ended
// (the one meant to be followed by a restart) and 1 for every other member.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/daemon/paths.hpp>
#include <korvane/local_ipc/endpoint.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::daemon {

// The class of a failed start-up attempt.
enum class EncryptedStorageError : uint8_t {
  erased = 0,
  vault_locked = 1,
  vault_not_available = 2,
  needs_recovery = 3,
  initialization_failed = 4,
};
std::string_view error_text(EncryptedStorageError e);

// How a local IPC server failed: its accept loop (the endpoint error kept, not shown) or a client
// task.
struct DaemonServerError {
  enum class Kind : uint8_t { listener, client_task_failed } kind = Kind::listener;
  local_ipc::LocalIpcError listener{local_ipc::LocalIpcErrorKind::listener_failed};
};
std::string_view error_text(const DaemonServerError& e);

// How the core's kernel task ended.
enum class CoreExit : uint8_t { returned = 0, panicked = 1 };
std::string_view exit_name(CoreExit e);

// The core's error kinds in CamelCase ("Backpressure").
std::string_view code_name(core::CoreErrorCode code);

struct DaemonError {
  enum class Kind : uint8_t {
    paths_unavailable = 0,
    ownership_unavailable = 1,
    endpoint_unavailable = 2,
    core_unavailable = 3,
    command_rejected = 4,
    server_stopped = 5,
    server_task_failed = 6,
    signal_registration_failed = 7,
    core_stop_failed = 8,
    core_ended = 9,
  };
  Kind kind;
  // The cause, for the members that carry one.
  DaemonPathsError paths{};
  CoreOwnershipError ownership{};
  local_ipc::LocalIpcError endpoint{local_ipc::LocalIpcErrorKind::listener_failed};
  EncryptedStorageError storage{};
  core::CoreErrorCode code{};
  DaemonServerError server{};
  CoreExit exit{};

  static DaemonError of(Kind k) { return DaemonError{k}; }
  std::string text() const;
  int exit_status() const { return kind == Kind::core_ended ? 70 : 1; }
};

}  // namespace korvane::daemon
