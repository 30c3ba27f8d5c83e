// The two fixed conversions of lower failures into the core's error kinds.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/core/deps/storage_owner.hpp>
#include <korvane/core/deps/transport.hpp>

namespace korvane::shared {

core::CoreErrorCode core_error(storage_owner::StorageFailure failure);
core::CoreErrorCode core_error(transport::TransportError error);

}  // namespace korvane::shared
