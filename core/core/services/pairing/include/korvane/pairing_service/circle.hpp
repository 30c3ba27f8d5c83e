// The account's devices and the circle on the real store: the unpaired members, the unexpired
// introductions, the default capability list from the stored profile, the member's platform, and
// the circle introductions record (notices delivered to connected devices and saved only when
// something changed, a newly approved device introduced to the others and they to it, an
// introduction consumed once its device joined, and introductions received on
// "/korvane/introduce/1"). Every change is a load, the change and a save.
#pragma once

#include <korvane/pairing_service/engine.hpp>
#include <korvane/storage/owner.hpp>

#include <base/clock.hpp>

#include <functional>
#include <map>

namespace korvane::pairing_service {

inline constexpr uint64_t kCircleLifetimeMs = 604'800'000;  // 7 days
inline constexpr size_t kCircleListLimit = 64;
inline constexpr size_t kIntroductionLimit = 128;
inline constexpr std::string_view kRemovedPrefix = "removed ";

// What the circle needs of the transport.
class CircleTransport {
 public:
  virtual ~CircleTransport() = default;
  virtual bool running() = 0;
  // The devices connected now.
  virtual asio::awaitable<std::vector<protocol::DeviceId>> connected() = 0;
  // Opens an introduce stream to the device, writes the whole message and closes it; false when
  // any of it failed.
  virtual asio::awaitable<bool> send_introduction(const protocol::DeviceId& device, std::string message) = 0;
};

// The record operations of the circle (duplicates replaced, at most 64 kept, the oldest first out).
void add_introduced(storage::CircleIntroductions& c, std::string peer, uint64_t expires_at_ms);
void add_notice(storage::CircleIntroductions& c, std::string recipient, std::string subject, uint64_t expires_at_ms,
                bool removed);

class StoreCircle {
 public:
  StoreCircle(const storage::StorageOwner& owner, const identity::IdentityKeyPair& identity, CircleTransport& transport,
              const base::Clock& clock)
      : owner_(owner), identity_(identity), transport_(transport), clock_(clock) {}

  asio::awaitable<std::vector<PeerId>> unpaired_member_peers();
  asio::awaitable<std::vector<PeerId>> introduced_peers();
  asio::awaitable<std::vector<Capability>> default_capabilities();
  asio::awaitable<std::string> member_platform(const PeerId& peer);
  asio::awaitable<void> deliver_notices();
  asio::awaitable<void> introduce_new_device(const PeerId& peer);
  asio::awaitable<void> consume_introduction(const PeerId& peer);
  // An introduction received from a device: at most 128 bytes are judged; only a trusted sender
  // counts, and one that names the sender, this device or a trusted device is ignored.
  asio::awaitable<void> introduction_received(const protocol::DeviceId& sender, base::ByteView bytes);

 private:
  uint64_t now_ms() const { return clock_.now_ms() < 0 ? 0 : uint64_t(clock_.now_ms()); }
  // Trusted devices (superseded ones included) with their peer id texts.
  asio::awaitable<std::optional<std::map<std::string, protocol::DeviceId>>> trusted_peers();

  const storage::StorageOwner& owner_;
  const identity::IdentityKeyPair& identity_;
  CircleTransport& transport_;
  const base::Clock& clock_;
};

}  // namespace korvane::pairing_service
