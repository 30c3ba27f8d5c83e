// Test fixtures for pairing: devices with identities and bootstrap bindings, a store double that
// can answer, refuse, delay or never answer, and an invitation with its Noise initiator.
#pragma once

#include <korvane/pairing/invite.hpp>
#include <korvane/pairing/session.hpp>
#include <korvane/pairing/store.hpp>
#include <korvane/pairing/workflow.hpp>

#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <vector>

namespace pairing_test {

using namespace korvane;
using namespace korvane::pairing;
using base::Bytes;

constexpr uint64_t kT = 1'700'000'000'000;  // the tests' "now"

struct Device {
  identity::IdentityKeyPair key;
  wire::MlsBootstrapBinding binding;  // valid from kT - 1 s for a day
};
Device make_device(uint64_t issued_at_ms = kT - 1000);

// How the store double answers a request.
struct StoreAnswer {
  enum Kind { Answer, Fail, Hang } kind = Answer;
  StoreFailure failure = StoreFailure::Refused;
  std::chrono::milliseconds delay{0};  // on the sleeper's clock, before answering
};

class FakeStore final : public PairingStore {
 public:
  explicit FakeStore(pairing_transport::Sleeper& sleeper) : sleeper_(sleeper) {}
  asio::awaitable<base::Result<void, StoreFailure>> consume_pairing_invite(ConsumeInviteRequest r) override;
  asio::awaitable<base::Result<CommitOutcome, StoreFailure>> commit_pairing(PairingCompletion c) override;

  StoreAnswer consume_answer, commit_answer;
  int consume_calls = 0;
  int commit_calls = 0;
  std::set<base::Uuid> used;
  std::vector<PairingCompletion> committed;
  std::set<identity::DeviceId> trusted;

 private:
  asio::awaitable<std::optional<StoreFailure>> behave(const StoreAnswer& a);
  pairing_transport::Sleeper& sleeper_;
};

struct OpenInvite {
  wire::PairingInvite invite;
  identity::PairingNoiseInitiator initiator;
};
OpenInvite make_invite(const Device& inviter, uint64_t now_ms = kT, std::vector<std::string> lan = {});

// Runs a coroutine to completion on io (the test's only thread).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op);

}  // namespace pairing_test

#include "support_impl.hpp"
