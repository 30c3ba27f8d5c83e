// The event sink over the core's event broadcast.
#include <korvane/core/events.hpp>
#include <korvane/network/network.hpp>

namespace korvane::network {
namespace {

// Turns each outcome of the bookkeeping into a message on the core's event broadcast. Views,
// device lists and refusals are wrapped in their event types and published, while error codes go
// through emit_topic.
class BroadcastEvents final : public NetworkEvents {
 public:
  explicit BroadcastEvents(const core_events::EventSender& events) : events_(events) {}
  void account(const NetworkAccountView& view) override { events_.publish(core::events::NetworkAccount{view}); }
  void account_devices(std::vector<AccountDeviceView> devices) override {
    events_.publish(core::events::AccountDevices{std::move(devices)});
  }
  void refused(AccountRefusalReason reason) override { events_.publish(core::events::NetworkAccountRefused{reason}); }
  void error(CoreErrorCode code) override { core_events::emit_topic(events_, code); }

 private:
  // A copy, so the sender passed to broadcast_events may go away before the sink does.
  core_events::EventSender events_;
};

}  // namespace

std::unique_ptr<NetworkEvents> broadcast_events(const core_events::EventSender& events) {
  return std::make_unique<BroadcastEvents>(events);
}

}  // namespace korvane::network
