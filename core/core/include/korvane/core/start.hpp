// Starting a core with the kernel and services the caller names. core::start and
// services::spawn_all fill in the stand-ins for what their inputs leave empty; those two live in
// the library core_core_stand_ins with the stand-ins themselves, so that a program that names its
// real kernel and services (the daemon, the bridge library) carries none of them.
#pragma once

#include <korvane/core/core.hpp>
#include <korvane/core/services.hpp>

namespace korvane::core {

// core::start without defaults: the options' kernel and services are both required (a missing
// one ends the process, a programming error).
CoreHandle start_core(asio::any_io_executor executor, std::shared_ptr<storage_owner::StorageOwner> storage,
                      std::optional<PanicOptions> panic_options, size_t command_capacity, size_t event_capacity,
                      StartOptions options);

}  // namespace korvane::core

namespace korvane::services {

// services::spawn_all without defaults: the inputs' factory is required.
router::Router spawn_services(SpawnInputs inputs);

}  // namespace korvane::services
