// Test doubles of the store and the transport, and a helper that runs a coroutine to its end.
#pragma once

#include <korvane/core/context.hpp>
#include <korvane/core/deps/storage_owner.hpp>
#include <korvane/core/deps/transport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::testing {

// Runs `aw` on a fresh single-threaded context and returns its value.
template <class T>
T run(asio::awaitable<T> aw) {
  // The coroutine must be able to finish with the work of this context alone: io.run() returns
  // when that work runs out, and the result is read right after it.
  asio::io_context io;
  // Optional, so that T needs no default constructor; the value is built in place when the
  // coroutine returns.
  std::optional<T> out;
  // Capturing by reference works because io.run() blocks below, so aw and out outlive the
  // coroutine.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [](std::exception_ptr e) {
        // Thrown from the completion handler, the exception leaves io.run() and reaches the
        // caller, so the line that reads the result is skipped.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

// A separate overload, since there is no optional of void to hold a result.
inline void run(asio::awaitable<void> aw) {
  asio::io_context io;
  asio::co_spawn(io, std::move(aw), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Two devices differ only in the last byte set here, so they sort by n; tests of key order depend
// on that. The other bytes stay zero.
inline wire::DeviceId device(uint8_t n) {
  wire::DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[33] = n;
  return d;
}

// Keys for different n differ in the first byte only.
inline std::array<uint8_t, 32> key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k[0] = n;
  k[31] = 0xA5;
  return k;
}

using storage_owner::StorageFailure;
template <class T>
using SR = storage_owner::StorageResult<T>;

// A store whose answers the test sets; each request is counted.
class FakeStorage final : public storage_owner::StorageOwner {
 public:
  // The answers are public and start as empty successes. Each request returns a copy, so a test
  // sets an answer once and gets it as often as it asks.
  SR<storage_owner::TrustedDeviceList> active{storage_owner::TrustedDeviceList{}};
  SR<storage_owner::TrustedDeviceList> all{storage_owner::TrustedDeviceList{}};
  // Holds a whole result for each peer, so a lookup can fail for one peer and succeed for the
  // next.
  std::map<wire::DeviceId, SR<std::optional<storage_owner::StoredConversation>>> conversations;
  SR<std::vector<wire::DeviceId>> round{std::vector<wire::DeviceId>{}};
  SR<std::vector<wire::DeviceId>> relay{std::vector<wire::DeviceId>{}};
  SR<std::optional<storage_owner::NetworkAccount>> account{std::optional<storage_owner::NetworkAccount>{}};
  SR<std::optional<storage_owner::NetworkMembers>> members{std::optional<storage_owner::NetworkMembers>{}};
  std::map<wire::DeviceId, storage_owner::TailnetAddress> tailnet;
  std::map<wire::DeviceId, wire::PresenceBeaconV1> presence;
  // While set, it wins over the tailnet map: even a device with a stored address gets the failure.
  std::optional<StorageFailure> fail_tailnet;
  // Counted at the start of each request, so failures and unknown devices count as well.
  int requests = 0;

  asio::awaitable<SR<storage_owner::TrustedDeviceList>> list_trusted_devices(uint32_t) override {
    ++requests;
    co_return active;
  }
  asio::awaitable<SR<storage_owner::TrustedDeviceList>> list_all_trusted_devices(uint32_t) override {
    ++requests;
    co_return all;
  }
  asio::awaitable<SR<std::optional<storage_owner::StoredConversation>>> find_direct_conversation_by_peer(
      wire::DeviceId peer) override {
    ++requests;
    auto it = conversations.find(peer);
    // An unknown peer is a success with an empty optional, not a failure; the tailnet and presence
    // lookups below answer in the same way.
    if (it == conversations.end()) co_return std::optional<storage_owner::StoredConversation>{};
    co_return it->second;
  }
  asio::awaitable<SR<std::vector<wire::DeviceId>>> list_round_peers() override {
    ++requests;
    co_return round;
  }
  asio::awaitable<SR<std::vector<wire::DeviceId>>> list_relay_peers() override {
    ++requests;
    co_return relay;
  }
  asio::awaitable<SR<std::optional<storage_owner::NetworkAccount>>> load_network_account() override {
    ++requests;
    co_return account;
  }
  asio::awaitable<SR<std::optional<storage_owner::NetworkMembers>>> load_network_members() override {
    ++requests;
    co_return members;
  }
  asio::awaitable<SR<std::optional<storage_owner::TailnetAddress>>> load_tailnet_address(wire::DeviceId d) override {
    ++requests;
    if (fail_tailnet) co_return base::unexpected(*fail_tailnet);
    auto it = tailnet.find(d);
    if (it == tailnet.end()) co_return std::optional<storage_owner::TailnetAddress>{};
    co_return std::optional<storage_owner::TailnetAddress>(it->second);
  }
  asio::awaitable<SR<std::optional<wire::PresenceBeaconV1>>> load_presence(wire::DeviceId d) override {
    ++requests;
    auto it = presence.find(d);
    if (it == presence.end()) co_return std::optional<wire::PresenceBeaconV1>{};
    co_return std::optional<wire::PresenceBeaconV1>(it->second);
  }
};

// A transport whose answers the test sets; it records the peer tables and streams asked for.
class FakeTransport final : public transport::TransportHandle {
 public:
  transport::TransportResult<std::vector<transport::ConnectionInfo>> connections{
      std::vector<transport::ConnectionInfo>{}};
  transport::TransportResult<std::vector<wire::DeviceId>> connecting{std::vector<wire::DeviceId>{}};
  // Success by default. A failure set here does not keep the table from being recorded.
  transport::TransportResult<void> replace_answer{};
  // In the order of the calls, so the last element is the table asked for most recently.
  std::vector<transport::PeerTable> tables;
  std::vector<std::pair<wire::DeviceId, std::string>> opened;
  std::optional<transport::TransportError> open_failure;

  asio::awaitable<transport::TransportResult<std::vector<transport::ConnectionInfo>>> connection_info() override {
    co_return connections;
  }
  asio::awaitable<transport::TransportResult<std::vector<wire::DeviceId>>> connecting_devices() override {
    co_return connecting;
  }
  asio::awaitable<transport::TransportResult<void>> replace_peer_table(transport::PeerTable table) override {
    tables.push_back(std::move(table));
    co_return replace_answer;
  }
  asio::awaitable<transport::TransportResult<transport::LiveStream>> open_live(wire::DeviceId peer,
                                                                               std::string protocol) override {
    // Recorded before the failure check, so failed attempts count too. A test can thus tell a
    // single attempt from a retry by the size of this list.
    opened.emplace_back(peer, protocol);
    if (open_failure) co_return base::unexpected(*open_failure);
    // The third value is the number of attempts so far, this one included: 1 for the first stream,
    // 2 for the second.
    co_return transport::LiveStream{peer, protocol, opened.size()};
  }
};

}  // namespace korvane::testing
