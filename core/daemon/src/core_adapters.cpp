#include "core_adapters.hpp"

#include <korvane/daemon/panic_marker.hpp>

#include <async/select.hpp>

namespace korvane::daemon {
namespace {

namespace so = storage_owner;
constexpr size_t kernel_queue = 128;

template <class T>
so::StorageResult<T> unavailable() {
  return base::unexpected(so::StorageFailure{static_cast<uint8_t>(storage::StorageFailure::Unavailable)});
}

class CoreStorage final : public so::StorageOwner {
 public:
  explicit CoreStorage(storage::StorageOwner owner) : owner_(std::move(owner)) {}

  asio::awaitable<so::StorageResult<so::TrustedDeviceList>> list_trusted_devices(uint32_t) override {
    co_return unavailable<so::TrustedDeviceList>();
  }
  asio::awaitable<so::StorageResult<so::TrustedDeviceList>> list_all_trusted_devices(uint32_t) override {
    co_return unavailable<so::TrustedDeviceList>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::StoredConversation>>> find_direct_conversation_by_peer(
      wire::DeviceId) override {
    co_return unavailable<std::optional<so::StoredConversation>>();
  }
  asio::awaitable<so::StorageResult<std::vector<wire::DeviceId>>> list_round_peers() override {
    co_return unavailable<std::vector<wire::DeviceId>>();
  }
  asio::awaitable<so::StorageResult<std::vector<wire::DeviceId>>> list_relay_peers() override {
    co_return unavailable<std::vector<wire::DeviceId>>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::NetworkAccount>>> load_network_account() override {
    co_return unavailable<std::optional<so::NetworkAccount>>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::NetworkMembers>>> load_network_members() override {
    co_return unavailable<std::optional<so::NetworkMembers>>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::TailnetAddress>>> load_tailnet_address(wire::DeviceId) override {
    co_return unavailable<std::optional<so::TailnetAddress>>();
  }
  asio::awaitable<so::StorageResult<std::optional<wire::PresenceBeaconV1>>> load_presence(wire::DeviceId) override {
    co_return unavailable<std::optional<wire::PresenceBeaconV1>>();
  }

 void stop() const { (void)owner_.stop_blocking(); }

 private:
  storage::StorageOwner owner_;
};

using core::LifecycleState;
namespace ev = core::events;

// Marker, store, key: the first failure ends the wipe, as the core's panic flow does.
bool wipe(const core::KernelInputs& in) {
  if (!in.panic_options) return false;
  if (!panic_marker::write(in.panic_options->marker_path)) return false;
  if (auto* s = dynamic_cast<CoreStorage*>(in.storage.get())) s->stop();
  if (!in.panic_options->vault) return false;
  auto* vault = dynamic_cast<CoreVault*>(in.panic_options->vault->vault.get());
  return vault && vault->vault().erase_key(in.panic_options->vault->vault_id).has_value();
}

}  // namespace

asio::awaitable<void> interim_kernel(core::KernelInputs in) {
  auto ex = co_await asio::this_coro::executor;
  auto events = in.events;
  auto token = in.token;
  auto commands = std::move(in.commands);
  auto [forward, inner_commands] = async::mpsc::channel<core::CoreCommand>(kernel_queue);
  core::KernelInputs own{std::move(inner_commands), in.events, std::move(in.context), std::move(in.foreground),
                         std::move(in.attention), std::move(in.outbound), std::move(in.router), in.token,
                         in.storage, in.panic_options, {}, in.env};
  core::KernelInputs& held = in;  // storage and panic options, for the panic flow
  auto inner = async::spawn(ex, core::stand_in_kernel(std::move(own)));
  bool panicked = false;
  for (;;) {
    auto got = co_await async::select(token, commands, inner);
    if (got.index() != 1) break;
    auto& command = std::get<1>(got);
    if (!command) break;
    const auto index = command->declaration_index();
    if (index == core::command_index::initialize) {
      events.publish(ev::LifecycleChanged{LifecycleState::ready});
      events.publish(ev::Ready{});
      continue;
    }
    if (index == core::cmd::Panic::position) {
      events.publish(ev::LifecycleChanged{LifecycleState::panicking});
      bool wiped = wipe(held);
      if (wiped) {
        events.publish(ev::LifecycleChanged{LifecycleState::panicked});
      } else {
        events.publish(ev::Error{core::CoreErrorCode::storage});
        events.publish(ev::LifecycleChanged{LifecycleState::recovery_required});
      }
      panicked = true;
      break;
    }
    bool shutdown = index == core::command_index::shutdown;
    (void)forward.try_send(std::move(*command));
    if (shutdown) break;
  }
  forward.close();
  (void)co_await inner.join();
  if (panicked) co_return;
  events.publish(ev::LifecycleChanged{LifecycleState::stopping});
  if (auto* s = dynamic_cast<CoreStorage*>(held.storage.get())) s->stop();
  events.publish(ev::LifecycleChanged{LifecycleState::stopped});
  events.publish(ev::Stopped{});
}

std::shared_ptr<storage_owner::StorageOwner> core_storage(storage::StorageOwner owner) {
  return std::make_shared<CoreStorage>(std::move(owner));
}

}  // namespace korvane::daemon
