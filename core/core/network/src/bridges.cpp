// The core runtime's failure table, reached from a unit of its own: the runtime's header declares
// it over its own storage types, which do not share a unit with the store's headers.
#include <korvane/core/conversions.hpp>

namespace korvane::network {

core::CoreErrorCode storage_error_code_of_kind(uint8_t kind) {
  return shared::core_error(storage_owner::StorageFailure{kind});
}

}  // namespace korvane::network
