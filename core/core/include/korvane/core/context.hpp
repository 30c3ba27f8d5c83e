// The core's context value (what the kernel fills in after initialize) and the runtime's
// environment (time, randomness, the overlay-address probe), injectable for tests.
#pragma once

#include <korvane/core/deps/storage_owner.hpp>
#include <korvane/core/deps/transport.hpp>
#include <korvane/core/time.hpp>

#include <base/random.hpp>

#include <asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace korvane::core {

struct CoreContext {
  std::shared_ptr<storage_owner::StorageOwner> storage;
  std::shared_ptr<mls::MlsWorkerHandle> mls;
  std::shared_ptr<transport::TransportHandle> transport;
  bool initialized = false;
};

struct Environment {
  Time* time = &system_time();
  base::RandomSource* random = &base::system_random();
  // This computer's address on a private overlay network, if any.
  std::function<std::optional<asio::ip::address>()> overlay_address;

  const base::Clock& clock() const { return time->clock(); }
};

// The system's time, random source and interface listing.
Environment default_environment();

}  // namespace korvane::core
