/*
 * Handles the device commands: label and defaults go to the store, the power reading stays in
 * memory, and each accepted command ends by publishing the profile as the store then holds it.
 * Failures leave as error events instead of being returned to the caller. A store write comes
 * before the description, so the event shows the new label, and the profile pass to peers follows
 * last.
 */
#include <korvane/presence/device.hpp>

#include <korvane/network/network.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>

namespace korvane::presence {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;
namespace rq = storage::request;

// One store request: the defaults in one transaction, or the chosen label replaced or removed.
asio::awaitable<storage::FailureResult<void>> write(const storage::StorageOwner& owner,
                                                   const cmd::SetDeviceDefaults* defaults,
                                                   const cmd::SetDeviceLabel* label) {
  // One of the two pointers has to be set: label is dereferenced unchecked once defaults is null.
  if (defaults) {
    co_return co_await storage_owner::request<void>(owner, [&](auto reply) {
      return rq::Network{rq::SaveDeviceDefaults{defaults->label, static_cast<uint8_t>(defaults->platform),
                                                defaults->hardware_key, std::move(reply)}};
    });
  }
  co_return co_await storage_owner::request<void>(
      owner, [&](auto reply) { return rq::Network{rq::SetDeviceLabel{label->label, std::move(reply)}}; });
}

}  // namespace

void DeviceCommands::fail(CoreErrorCode code) const { core_events::emit_topic(events_, code); }

asio::awaitable<void> DeviceCommands::handle(const core::CoreCommand& command) {
  const auto* defaults = command.get_if<cmd::SetDeviceDefaults>();
  const auto* power = command.get_if<cmd::SetDevicePower>();
  const auto* label = command.get_if<cmd::SetDeviceLabel>();
  const bool describe_only = command.get_if<cmd::DescribeDevice>() != nullptr;
  // A command of another kind is ignored without an error event.
  if (!defaults && !power && !label && !describe_only) co_return;
  if (!ports_.initialized()) co_return fail(CoreErrorCode::not_initialized);

  // Without the store's link nothing is written (the core counts as not yet initialized) and
  // nothing is described.
  const auto link = ports_.link();
  bool written = false;
  if (defaults || label) {
    if (!link) co_return fail(CoreErrorCode::not_initialized);
    auto done = co_await write(*link->owner, defaults, label);
    if (!done) co_return fail(network::storage_error_code(done.error()));
    written = true;
  }
  // The reading is kept even without a store link. Since it sets no written flag, a power change
  // alone starts no profile pass.
  if (power) power_ = PowerState{power->battery_percent, power->charging, power->metered};
  if (!link) co_return;

  co_await describe(*link);
  // This runs even if describe failed, because describe reports its own error and returns
  // normally.
  if (written && ports_.profile_pass) co_await ports_.profile_pass();
}

// Unlike handle, this stays silent when the core is not initialized or the store link is absent.
asio::awaitable<void> DeviceCommands::report() {
  if (!ports_.initialized()) co_return;
  const auto link = ports_.link();
  if (link) co_await describe(*link);
}

asio::awaitable<void> DeviceCommands::profile_pass() {
  if (ports_.profile_pass) co_await ports_.profile_pass();
}

asio::awaitable<void> DeviceCommands::describe(const DeviceLink& link) {
  auto profile = co_await storage_owner::load_device_profile(*link.owner);
  if (!profile) co_return fail(network::storage_error_code(profile.error()));
  // The outer result is the read's success, the inner optional whether a profile exists. None
  // stored is no error and publishes nothing.
  if (!*profile) co_return;
  events_.publish(ev::DeviceProfileChanged{link.self, (*profile)->label, (*profile)->is_chosen, (*profile)->platform});
}

}  // namespace korvane::presence
