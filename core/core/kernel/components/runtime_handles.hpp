// The core runtime's view of the real transport, which the kernel publishes to the services in
// the core's context once boot started it.
#pragma once

#include <korvane/core/deps/transport.hpp>

#include <memory>

namespace korvane::transport_quic {
struct TransportRuntime;
}

namespace korvane::kernel {

// Requests after the transport has stopped answer Stopped.
std::shared_ptr<transport::TransportHandle> runtime_transport(std::weak_ptr<transport_quic::TransportRuntime> runtime);

}  // namespace korvane::kernel
