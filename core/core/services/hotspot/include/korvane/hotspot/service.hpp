// The hotspot service's state and steps, for both roles of a link: as borrower this device asks a
// linked phone for its hotspot, looks for the network, joins it, watches the connection and
// reports the data it used, and asks on its own when its connectivity stays poor; as lender it
// takes a borrower's requests, tells the user, may silence the borrower, and follows its reports.
// The store, the messaging worker, the hotspot host, the clocks, the random source and the event
// sink are reached through ports; every step reads the time from the ports, so a test drives the
// service on its own clock.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/protocol/types.hpp>
#include <korvane/storage/links.hpp>

#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::hotspot {

using protocol::DeviceId;
using storage::StoredHotspotLink;

inline constexpr uint64_t kScanEveryS = 5;
inline constexpr uint64_t kCheckEveryS = 5;
inline constexpr uint64_t kUsageEveryS = 60;
inline constexpr uint64_t kAskLimitS = 120;
inline constexpr uint64_t kLenderQuietS = 150;
inline constexpr uint64_t kDegradedWaitS = 10;
inline constexpr uint64_t kRequestHoldBackS = 300;
inline constexpr uint32_t kAnnounceSeconds = 60;
inline constexpr uint64_t kManualWindowMs = 30'000;
inline constexpr uint64_t kAutomaticWindowMs = 300'000;
inline constexpr uint64_t kSilenceMs = 1'800'000;
inline constexpr size_t kMaxNetworks = 64;

// The host's connectivity, in its byte values.
enum class Connectivity : uint8_t { unknown = 0, none = 1, portal = 2, limited = 3, full = 4 };
enum class Stage : uint8_t { asking = 0, joining = 1, online = 2 };
enum class Reason : uint8_t { not_found = 0, join_failed = 1, forgotten = 2, declined = 3, unreachable = 4, unavailable = 5 };

// Join results as a join task reports them.
inline constexpr uint8_t kJoinJoined = 3;
inline constexpr uint8_t kJoinGone = 1;
inline constexpr uint8_t kJoinFailed = 2;

// Acks this service sends.
inline constexpr uint8_t kAckLinked = 1;
inline constexpr uint8_t kAckTaken = 2;
inline constexpr uint8_t kAckSilenced = 3;
inline constexpr uint8_t kAckRefused = 4;
inline constexpr uint8_t kAckNotStored = 5;

// The per-link state shown to local clients.
struct LinkState {
  enum class Kind : uint8_t { idle = 0, asking = 1, joining = 2, online = 3, requested = 4, silenced = 5, failed = 6 };
  Kind kind = Kind::idle;
  uint64_t at_ms = 0;  // asking: since when; silenced: until when
  Reason reason = Reason::not_found;  // failed only
  static LinkState failed(Reason r) { return {Kind::failed, 0, r}; }
  bool operator==(const LinkState&) const = default;
};

// This device's one request in flight as borrower.
struct HotspotTarget {
  std::string network_id;
  Stage stage = Stage::asking;
  bool manual = false;
  uint64_t since_ms = 0;                // asking: wall-clock time of the request
  uint64_t bytes = 0;                   // online: data used as last read from the host
  uint64_t asked_at = 0;                // monotonic ms of the request
  std::optional<uint64_t> last_scan_at;  // asking: the last scan
  uint64_t last_check_at = 0;           // online: the last check of the connection
  uint64_t last_usage_at = 0;           // online: the last usage report
  DeviceId peer{};
};

// This device's view of a borrower peer, for lender links.
struct LenderEntry {
  std::optional<uint64_t> last_request_ms;  // wall clock
  std::optional<uint64_t> last_heard;       // monotonic ms of the last joined, usage or left
  std::optional<LinkState> state;
  uint64_t bytes = 0;
  uint64_t silenced_until_ms = 0;
};

struct LinkView {
  DeviceId peer_device_id{};
  uint8_t role = 0;
  std::optional<std::string> network_name;
  LinkState state;
  uint64_t bytes = 0;
  bool operator==(const LinkView&) const = default;
};
struct View {
  std::vector<LinkView> links;
  std::optional<Connectivity> connectivity;
  bool announcing = false;
  bool bluetooth_unavailable = false;
  bool operator==(const View&) const = default;
};
struct Network {
  std::string id;
  std::string name;
  bool operator==(const Network&) const = default;
};
struct AnnounceEntry {
  DeviceId peer_device_id{};
  std::optional<std::string> peer_label;
  std::array<uint8_t, 32> key{};
  bool operator==(const AnnounceEntry&) const = default;
};

// A failure of a step: one of the core's error kinds by name, or a store or messaging-worker
// failure that the core's tables map.
enum class Code : uint8_t {
  not_initialized,
  backpressure,
  invalid_input,
  timeout,
  incompatible_peer,
  permission_denied,
  feature_unavailable,
  internal,
  storage,
};
struct StoreFailure {
  uint8_t kind = 0;
  bool operator==(const StoreFailure&) const = default;
};
struct WorkerFailure {
  uint8_t kind = 0;  // the worker's failure byte
  bool operator==(const WorkerFailure&) const = default;
};
using Error = std::variant<Code, StoreFailure, WorkerFailure>;
template <class T>
using Result = base::Result<T, Error>;

// What the hotspot host answers for one network.
enum class HostFault : uint8_t { unavailable = 0, not_found = 1, failed = 2 };
template <class T>
using HostResult = base::Result<T, HostFault>;

class HotspotPorts {
 public:
  virtual ~HotspotPorts() = default;
  virtual uint64_t mono_ms() = 0;
  virtual uint64_t wall_ms() = 0;  // 0 before the epoch
  // The core holds a started node.
  virtual bool initialized() = 0;

  // Store.
  virtual asio::awaitable<Result<std::vector<StoredHotspotLink>>> list_links() = 0;
  virtual asio::awaitable<Result<void>> put_link(StoredHotspotLink link) = 0;
  virtual asio::awaitable<Result<void>> delete_link(DeviceId peer) = 0;
  virtual asio::awaitable<Result<bool>> has_grant(DeviceId peer, uint8_t direction) = 0;
  virtual asio::awaitable<Result<bool>> understands(DeviceId peer) = 0;
  // The trusted device's label; none when it has none, is not trusted or the store fails.
  virtual asio::awaitable<std::optional<std::string>> label(DeviceId peer) = 0;
  // Seals one hotspot message for the peer in the direct conversation and queues it.
  virtual asio::awaitable<Result<void>> send(DeviceId peer, protocol::HotspotStep step) = 0;
  // 32 random bytes; none when the system's random source fails.
  virtual std::optional<std::array<uint8_t, 32>> announce_key() = 0;

  // The hotspot host, read anew at every use.
  virtual bool host_installed() = 0;
  virtual Connectivity connectivity() = 0;
  virtual asio::awaitable<std::optional<std::vector<Network>>> list_networks() = 0;
  virtual asio::awaitable<HostResult<bool>> scan_networks(std::string network_id) = 0;
  virtual asio::awaitable<HostResult<bool>> link_state(std::string network_id) = 0;
  virtual asio::awaitable<HostResult<uint64_t>> usage(std::string network_id) = 0;
  virtual asio::awaitable<bool> can_announce() = 0;
  virtual asio::awaitable<bool> announce(std::array<uint8_t, 10> token, uint32_t seconds) = 0;
  // Starts a join task outside the service; its result comes back through join_result.
  virtual void spawn_join(std::string network_id, DeviceId peer) = 0;

  // Events.
  virtual void view_changed(const View& view) = 0;
  virtual void networks(const std::vector<Network>& networks) = 0;
  virtual void requested(const DeviceId& peer, const std::optional<std::string>& label, bool manual) = 0;
  virtual void announce_keys(const std::vector<AnnounceEntry>& keys) = 0;
  virtual void error(Error e) = 0;
};

// The saved networks a link may name: in order, the first 64 with an id of 1 to 128 bytes and a
// name of 1 to 64 bytes, neither holding a control character.
std::vector<Network> filter_networks(const std::vector<Network>& listed);

// The Bluetooth announcement of a link for the minute of wall_ms: the byte 1 and the first 9 bytes
// of HMAC-SHA-256 under the announce key over the label and the big-endian minute number.
std::array<uint8_t, 10> announce_token(const std::array<uint8_t, 32>& key, uint64_t wall_ms);

class HotspotService {
 public:
  explicit HotspotService(HotspotPorts& ports) : ports_(ports) {}

  // ---- The run loop's entry points ----
  asio::awaitable<void> load_links();
  asio::awaitable<void> tick();
  // A join task's result: 3 joined, 1 the network is gone, anything else failed.
  asio::awaitable<void> join_result(uint8_t code, DeviceId peer);

  // ---- Commands ----
  asio::awaitable<void> list_hotspot_networks();
  asio::awaitable<void> link_hotspot(DeviceId peer, std::string network_id);
  asio::awaitable<void> unlink_hotspot(DeviceId peer);
  asio::awaitable<void> request_hotspot(DeviceId peer);
  asio::awaitable<void> get_hotspot();
  asio::awaitable<void> dismiss_hotspot_request(DeviceId peer, bool silence);
  void unknown_command() { ports_.error(Code::feature_unavailable); }

  // One hotspot message from its authenticated sender.
  asio::awaitable<void> step(DeviceId sender, protocol::HotspotStep step);
  // A capability grant of the peer was revoked.
  asio::awaitable<void> capability_revoked(DeviceId peer, protocol::Capability capability);

  // ---- Operations the steps share ----
  asio::awaitable<Result<void>> request(DeviceId peer, bool manual);
  // The target goes online (no bytes yet, checked and reported now); joined is sent to the peer.
  asio::awaitable<void> mark_joined(HotspotTarget target);
  void record_failure(const DeviceId& peer, Reason reason);
  void publish_view();
  View view() const;

  bool links_loaded() const { return links_loaded_; }
  const std::vector<StoredHotspotLink>& links() const { return links_; }
  const std::optional<HotspotTarget>& target() const { return target_; }
  const std::map<DeviceId, LinkState>& peer_states() const { return peer_states_; }
  const std::map<DeviceId, LenderEntry>& lender_entries() const { return lender_entries_; }
  const std::map<DeviceId, uint64_t>& request_times() const { return request_times_; }
  std::optional<uint64_t> degraded_since() const { return degraded_since_; }

 private:
  asio::awaitable<Result<void>> check_peer(DeviceId peer, uint8_t direction);
  asio::awaitable<void> forget_link(DeviceId peer, bool notice);
  asio::awaitable<void> publish_announce_keys();
  asio::awaitable<void> send_ack(DeviceId peer, uint8_t outcome);
  asio::awaitable<void> session_tick(HotspotTarget target, Connectivity connectivity);
  asio::awaitable<void> automatic_requests();
  const StoredHotspotLink* find_link(const DeviceId& peer) const;
  LenderEntry& lender_entry(const DeviceId& peer) { return lender_entries_[peer]; }

  asio::awaitable<void> on_link(DeviceId sender, protocol::HotspotLink link);
  asio::awaitable<void> on_request(DeviceId sender, bool manual);
  void on_ack(const DeviceId& sender, uint8_t outcome);
  void on_report(const DeviceId& sender, std::optional<LinkState> state, uint64_t bytes);

  HotspotPorts& ports_;
  std::vector<StoredHotspotLink> links_;
  bool links_loaded_ = false;
  std::optional<HotspotTarget> target_;
  std::map<DeviceId, LinkState> peer_states_;
  std::map<DeviceId, LenderEntry> lender_entries_;
  std::map<DeviceId, uint64_t> request_times_;
  std::optional<uint64_t> degraded_since_;
  std::optional<uint64_t> announce_until_;
  bool bluetooth_unavailable_ = false;
};

}  // namespace korvane::hotspot
