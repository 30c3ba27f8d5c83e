// The sending side of the core's event broadcast. Publishing never waits; an event that nobody
// receives is dropped without error.
#pragma once

#include <korvane/core/event.hpp>

#include <async/broadcast.hpp>

#include <cstddef>

namespace korvane::core_events {

using core::CoreErrorCode;
using core::CoreEvent;

class EventSender {
 public:
  explicit EventSender(async::broadcast::Sender<CoreEvent> tx) : tx_(std::move(tx)) {}
  void publish(CoreEvent event) const { tx_.send(std::move(event)); }
  async::broadcast::Receiver<CoreEvent> subscribe() const { return tx_.subscribe(); }
  size_t receiver_count() const { return tx_.receiver_count(); }

 private:
  mutable async::broadcast::Sender<CoreEvent> tx_;
};

inline void publish(const EventSender& events, CoreEvent event) { events.publish(std::move(event)); }

// Publishes `error` with one code.
inline void emit_topic(const EventSender& events, CoreErrorCode code) { events.publish(core::events::Error{code}); }

}  // namespace korvane::core_events
