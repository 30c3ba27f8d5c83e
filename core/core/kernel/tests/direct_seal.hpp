// Direct messages sealed on a stopped core's store, as its MLS worker seals them, for the tests
// that hand them to a running core with queue_envelope. The sealing unit sees the store and MLS
// headers, which share names with the core runtime's stand-in store types, so the test units
// reach it through this header only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::kernel::testing {

struct SealedMessage {
  std::array<uint8_t, 16> id{};
  std::vector<uint8_t> envelope;  // the wire encoding
};

// Seals `count` direct messages from the device of the store in `dir` (keyed with the storage
// tests' secret) into its established direct conversation `conversation`, each expiring an hour
// from now. The worker keeps each outbound message and also queues its envelope in the outbox
// (tests that want queue_envelope alone to hand it over remove those rows). Empty on success,
// else what failed.
std::string seal_direct_messages(const std::string& dir, const std::array<uint8_t, 16>& conversation, size_t count,
                                 std::vector<SealedMessage>& out);

}  // namespace korvane::kernel::testing
