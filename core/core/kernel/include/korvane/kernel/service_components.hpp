// The real components as a service reaches them: the store owner, the MLS worker's requests, the
// running transport and the device's identity key pair, all named without their headers (see
// component_fwd.hpp), so that a service's own unit on the real components includes only the
// headers it needs. Every one is none until the kernel has initialized (unlock started the worker
// and the transport), and the MLS handle and transport are none again once the kernel stopped
// them. A service asks at each use and keeps nothing it got across its own stop.
#pragma once

#include <korvane/kernel/component_fwd.hpp>

#include <asio/any_io_executor.hpp>

#include <memory>

namespace korvane::transport_quic {
struct TransportRuntime;
}
namespace korvane::identity {
class IdentityKeyPair;
}

namespace korvane::kernel {

using MlsHandle = mls_worker::Handle<mls_service::Device>;

class ServiceComponents {
 public:
  virtual ~ServiceComponents() = default;
  // Where the kernel and its components run, and where a service runs its own tasks.
  virtual asio::any_io_executor executor() const = 0;
  // The runtime's pool for blocking work, where a service calls a host that waits on child
  // processes; none: the service makes those calls on executor().
  virtual asio::any_io_executor blocking() const = 0;
  // The storage thread's owner; it lives as long as this provider.
  virtual const storage::StorageOwner* store() const = 0;
  virtual std::shared_ptr<const MlsHandle> mls() const = 0;
  // Held only for the request at hand: holding it keeps the stopped transport's memory alive.
  virtual std::shared_ptr<transport_quic::TransportRuntime> transport() const = 0;
  virtual std::shared_ptr<const identity::IdentityKeyPair> identity() const = 0;
};

}  // namespace korvane::kernel
