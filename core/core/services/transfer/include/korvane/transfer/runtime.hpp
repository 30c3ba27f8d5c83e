// The transfer engines on the real components: the receiving and serving engines and the offer
// step run on a thread of their own (they block on the store and the file system), their store
// ports are requests to the storage owner, and what they ask to send is sealed by the device's
// messaging worker. Offers and control messages are left to the worker's outbox; chunk requests
// are handed to the transport directly, and each served peer's frames by a delivery task of its
// own (delivery.hpp). What is to be published comes back as a list.
//
// This header names the store, the worker and the transport only by declaration, so that the
// service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/transfer/offer.hpp>
#include <korvane/transfer/receiver.hpp>
#include <korvane/transfer/server.hpp>

#include <base/clock.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::storage {
class StorageOwner;
}
namespace korvane::mls_service {
struct Device;
}
namespace korvane::mls_worker {
template <class State>
class Handle;
}
namespace korvane::kernel {
class ServiceComponents;
}

namespace korvane::transfer {

// One live connection and the transport's path kind for it (3: reached through a relay only).
struct PeerPath {
  protocol::DeviceId device{};
  uint8_t kind = 0;
};
inline constexpr uint8_t kRelayedPath = 3;

// The real components the services run on, available once the kernel has initialized.
struct Components {
  std::shared_ptr<const storage::StorageOwner> owner;
  std::shared_ptr<const mls_worker::Handle<mls_service::Device>> worker;
  protocol::DeviceId self{};
  asio::any_io_executor io;  // where the worker's and the transport's requests are awaited
  // The live connections; none when the transport cannot say.
  std::function<asio::awaitable<std::optional<std::vector<PeerPath>>>()> connections;
  // Asks the transport to connect to the peer, dialing its stored private-network address when
  // it has one; the answer is only waited for.
  std::function<asio::awaitable<void>(const protocol::DeviceId&)> ensure_connected;
  // Hands a sealed envelope over to the transport for the peer; true once the peer accepted it.
  std::function<asio::awaitable<bool>(const protocol::DeviceId&, base::Bytes)> send_direct;
  // The account server's clock, when it is known; called where blocking is fine.
  std::function<std::optional<uint64_t>()> server_time_ms;
  // Wakes the service's run loop, from any thread, once a peer's delivery has room for the next
  // served chunk; the run loop then calls TransferRuntime::serve_delivered.
  std::function<void()> wake;
};
// The components as the kernel provides them, or none before it has initialized (no store, no
// worker or no identity yet). The connections and direct sends ask the provider for the running
// transport at each use. The server clock is `wall` plus the offset the store holds from the
// account server's last answer; `wall` must outlive the components.
std::optional<Components> components_of(const std::shared_ptr<const kernel::ServiceComponents>& provider,
                                        const base::Clock& wall = base::system_clock());

// A new random identifier for a message, nonce or transfer (all zero if the system's random
// source fails, which the store then refuses as a repeat).
base::Uuid fresh_id();

// A newly remembered inbound offer, with its file name in display-safe form.
struct OfferReceived {
  protocol::FileOffer offer;
  std::string display_name;
  bool operator==(const OfferReceived&) const = default;
};
// The most recently started receipts, for the transfer list.
struct ReceiptsListed {
  std::vector<storage::StoredFileReceipt> receipts;
  bool operator==(const ReceiptsListed&) const = default;
};
// A newly remembered inbound clipboard image offer.
struct ClipboardOfferReceived {
  protocol::FileOffer offer;
  bool operator==(const ClipboardOfferReceived&) const = default;
};
using Published = std::variant<TransferCompleted, TransferFailed, TransferProgressed, TransferCancelled, PublishError,
                               ChunkServed, OfferReleased, OfferReceived, ReceiptsListed, ClipboardOfferReceived>;

inline constexpr size_t kPendingOffers = 64;
inline constexpr size_t kPendingOffersPerOrigin = 16;
inline constexpr uint64_t kSweepIntervalMs = 60000;
inline constexpr uint64_t kListedReceipts = 32;

class TransferRuntime {
 public:
  explicit TransferRuntime(Components components);
  ~TransferRuntime();
  TransferRuntime(const TransferRuntime&) = delete;
  TransferRuntime& operator=(const TransferRuntime&) = delete;

  // The commands. Arguments are taken by reference (they are copied before the first suspension),
  // so that no temporary has to be built inside the caller's co_await.
  asio::awaitable<std::vector<Published>> offer_file(const std::string& source_path,
                                                     const std::vector<protocol::DeviceId>& recipients,
                                                     uint64_t now_ms);
  // A PNG image of at most 16 MiB offered as a clipboard image to every device holding the
  // clipboard grant; one whose direct conversation is still being set up is sent it once the
  // conversation is established (as is a recipient of offer_file).
  asio::awaitable<std::vector<Published>> post_clipboard_image(const std::string& source_path, uint64_t now_ms);
  asio::awaitable<std::vector<Published>> accept(base::Uuid transfer_id, const std::string& destination, uint64_t now_ms);
  // Cancels an active receipt, or declines a pending offer; the origin is told `stopped` either way.
  asio::awaitable<std::vector<Published>> cancel(base::Uuid transfer_id, uint64_t now_ms);
  asio::awaitable<std::vector<Published>> dismiss(base::Uuid transfer_id);
  asio::awaitable<std::vector<Published>> withdraw(base::Uuid transfer_id, uint64_t now_ms);
  asio::awaitable<std::vector<Published>> list();

  // A transfer message from a peer: kind 0 offer, 1 chunk request, 2 frame, 3 control; the body
  // is the content's canonical encoding.
  asio::awaitable<std::vector<Published>> peer_message(protocol::DeviceId sender, uint8_t kind, const base::Bytes& body,
                                                       uint64_t now_ms);

  // Serves the next chunk requests of each peer whose delivery took a job since the last call.
  asio::awaitable<std::vector<Published>> serve_delivered(uint64_t now_ms);

  // The periodic step: chunk requests, offers to recipients whose conversation is now
  // established (after a start, those of the live offers in the store as well), and the sweep
  // once a minute or as soon as a waiting offer's recipient was settled.
  asio::awaitable<std::vector<Published>> tick(uint64_t now_ms);

  // Chunk requests queued and not yet handed to the transport (or given up); any thread.
  size_t unsent_requests() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvane::transfer
