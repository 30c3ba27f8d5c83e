// The two halves of the pairing service as the core runs it. The core side (service.cpp) sees the
// core runtime's headers: the supervisor's operations, the commands and events. This side sees
// the real store, MLS worker and transport through the components provider. Between them pass
// only the engine's own types.
#pragma once

#include <korvane/kernel/service_components.hpp>
#include <korvane/pairing_service/engine.hpp>

#include <async/cancel.hpp>
#include <async/mpsc.hpp>

#include <functional>
#include <memory>

namespace korvane::pairing_service {

// What the core side does for this side: publishing, the foreground, the kernel's requests.
struct CoreSide {
  std::function<void(Event)> publish;
  std::function<bool()> foreground;
  std::function<void(const Uuid&, const Completed&)> pairing_completed;
  std::function<void()> request_peer_refresh;
};

inline constexpr size_t kIncomingQueue = 8;

// The engine's ports on the real components, and the listeners of the join and introduce streams.
class ComponentSide : public Ports {
 public:
  // Registers both listeners once the transport runs and hands on what they accept; a listener
  // that cannot be registered, or whose queue ended (the transport stopped or restarted), is
  // registered again 2 s later. Returns on shutdown.
  virtual asio::awaitable<void> listen(async::CancelToken shutdown, async::mpsc::Sender<IncomingJoin> joins,
                                       async::mpsc::Sender<IncomingIntroduction> introductions) = 0;
};

std::unique_ptr<ComponentSide> component_side(std::shared_ptr<const kernel::ServiceComponents> components,
                                              CoreSide core);

}  // namespace korvane::pairing_service
