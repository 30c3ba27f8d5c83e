// The kernel's ports onto the real components: the store through the storage thread's owner,
// the QUIC peer transport (whose inbound pump queues each received envelope for the inbound
// road), the device's MLS worker, the durable outbox, and the network
// bookkeeping behind the account device commands and the wipe's sign-out.
#pragma once

#include <korvane/core/services.hpp>
#include <korvane/kernel/kernel.hpp>
#include <korvane/kernel/service_components.hpp>

#include <asio/io_context.hpp>

namespace korvane::storage {
class StorageOwner;
}

namespace korvane::kernel {

struct ComponentOptions {
  // Where the transport's driver, its inbound pump, the MLS worker and the outbox run; must be
  // the context the kernel itself runs on, and outlive the kernel.
  asio::io_context* io = nullptr;
  // Local discovery (mDNS); always on in a real core.
  bool local_discovery = true;
  // The UDP port local discovery uses.
  uint16_t mdns_port = 5353;
  PanicPlatform platform;
  // The runtime's pool for blocking work: the kernel's panic steps and the services' calls into
  // hosts that wait on child processes run there. None: the kernel starts a thread per step and
  // the services call those hosts where they run.
  asio::any_io_executor blocking;
};

// The kernel's ports, and the service factory whose real services reach the same components.
struct Components {
  KernelPorts ports;
  services::ServiceFactory services;
  // What those services reach (the running transport among it), for a caller that acts on the
  // components beside the services, such as a test that breaks a peer's connection.
  std::shared_ptr<const ServiceComponents> reach;
};
Components components(storage::StorageOwner owner, ComponentOptions options);

// The kernel's ports alone; the core then runs only stand-in services.
KernelPorts component_ports(storage::StorageOwner owner, ComponentOptions options);

// The store as the core runtime and its services read it (trusted devices, conversations, network
// records, presence), for core::start; keeps the storage thread alive while the core holds it.
std::shared_ptr<storage_owner::StorageOwner> runtime_storage(storage::StorageOwner owner);

}  // namespace korvane::kernel
