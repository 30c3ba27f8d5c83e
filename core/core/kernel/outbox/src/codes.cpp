// The storage failure kinds as core error codes, through the runtime's shared table. Kept apart
// because the runtime's table is declared against its own view of the storage owner.
#include <korvane/core/conversions.hpp>
#include <korvane/storage/error.hpp>

namespace korvane::kernel {

core::CoreErrorCode storage_error_code(storage::StorageFailure failure) {
  return shared::core_error(storage_owner::StorageFailure{static_cast<uint8_t>(failure)});
}

}  // namespace korvane::kernel
