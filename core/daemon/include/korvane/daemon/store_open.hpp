// Opening this computer's encrypted store for a core, as every core on it does: the daemon at
// each start-up attempt and the bridge library's in-process core take the same steps.
#pragma once

#include <korvane/daemon/errors.hpp>
#include <korvane/kernel/components.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/vault/vault.hpp>

#include <asio/io_context.hpp>

#include <filesystem>

namespace korvane::daemon {

// The data folder (made private), the panic marker (any file there erases the key and fails the
// attempt as erased), the vault secret (made for a new store), the store opened and migrated,
// and its storage thread.
base::Result<storage::StorageOwner, EncryptedStorageError> open_core_store(const std::filesystem::path& data_directory,
                                                                          vault::PlatformVault& vault);

// The real kernel's components on this context, with the wipe's marker written as the start-up
// reads it and the key erased from the vault the store was opened with; their blocking work on
// `blocking`, the runtime's pool for it (none: where the components run, or for the wipe's steps
// on threads of their own).
kernel::ComponentOptions kernel_options(asio::io_context& io, asio::any_io_executor blocking = {});

}  // namespace korvane::daemon
