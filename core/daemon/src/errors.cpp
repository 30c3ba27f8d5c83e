/*
 * Turns the daemon's error values into fixed English texts and names. DaemonError::text() is the
 * entry for a whole error: its kind selects a prefix and the one detail field that belongs to it,
 * and the smaller functions word that detail. The switches have no default, so a compiler can warn
 * about a new enumerator, and a return after each covers values outside the enum.
 */
#include <korvane/daemon/errors.hpp>

namespace korvane::daemon {

// The views refer to string literals, so they stay valid for the whole run and need no owner.
std::string_view error_text(EncryptedStorageError e) {
  switch (e) {
    case EncryptedStorageError::erased: return "this installation was cryptographically erased";
    case EncryptedStorageError::vault_locked: return "platform vault is locked";
    case EncryptedStorageError::vault_not_available: return "platform vault is unavailable";
    case EncryptedStorageError::needs_recovery: return "local encrypted state requires recovery";
    case EncryptedStorageError::initialization_failed: return "encrypted storage initialization failed";
  }
  // Reached only by a value outside the enum; it gets the general failure text.
  return "encrypted storage initialization failed";
}

// Anything other than `listener` is reported as a failed client task.
std::string_view error_text(const DaemonServerError& e) {
  return e.kind == DaemonServerError::Kind::listener ? "daemon listener failed" : "daemon client task failed";
}

// Anything other than `panicked` reads as "Returned".
std::string_view exit_name(CoreExit e) { return e == CoreExit::panicked ? "Panicked" : "Returned"; }

// Gives the code's name in capitalised form, which text() puts behind "core command rejected: ".
std::string_view code_name(core::CoreErrorCode code) {
  using C = core::CoreErrorCode;
  switch (code) {
    case C::not_initialized: return "NotInitialized";
    case C::backpressure: return "Backpressure";
    case C::busy: return "Busy";
    case C::invalid_input: return "InvalidInput";
    case C::vault_unavailable: return "VaultUnavailable";
    case C::storage: return "Storage";
    case C::timeout: return "Timeout";
    case C::cancelled: return "Cancelled";
    case C::incompatible_peer: return "IncompatiblePeer";
    case C::permission_denied: return "PermissionDenied";
    case C::feature_unavailable: return "FeatureUnavailable";
    case C::discovery_unavailable: return "DiscoveryUnavailable";
    case C::needs_direct_path: return "NeedsDirectPath";
    case C::internal: return "Internal";
  }
  // An unknown code is reported like an internal error.
  return "Internal";
}

// Reads just the detail field that fits `kind`; the other detail fields carry no meaning for that
// kind. Kinds without a detail return a whole sentence.
std::string DaemonError::text() const {
  using K = Kind;
  // A string_view cannot be added with +, so both halves are copied into strings.
  auto join = [](std::string_view a, std::string_view b) { return std::string(a) + std::string(b); };
  switch (kind) {
    case K::paths_unavailable: return join("daemon paths unavailable: ", error_text(paths));
    case K::ownership_unavailable: return join("daemon ownership unavailable: ", error_text(ownership));
    case K::endpoint_unavailable: return join("daemon endpoint unavailable: ", local_ipc::error_text(endpoint));
    case K::core_unavailable: return join("encrypted core unavailable: ", error_text(storage));
    case K::command_rejected: return join("core command rejected: ", code_name(code));
    case K::server_stopped: return join("daemon server stopped: ", error_text(server));
    case K::server_task_failed: return "daemon server task failed";
    case K::signal_registration_failed: return "shutdown signal registration failed";
    case K::core_stop_failed: return "encrypted core did not stop cleanly";
    case K::core_ended:
      // Joined twice to put the exit between brackets: a panic reads "encrypted core ended
      // unexpectedly (Panicked); exiting so it is restarted".
      return join(join("encrypted core ended unexpectedly (", exit_name(exit)), "); exiting so it is restarted");
  }
  return "daemon server task failed";
}

}  // namespace korvane::daemon
