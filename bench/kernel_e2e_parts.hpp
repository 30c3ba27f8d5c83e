// The parts of an envelope's road between two cores, each measured alone, and the stores the
// kernel benchmark starts from. The unit behind this header sees the store, MLS and transport
// headers, which share names with the core runtime's stand-in store types, so the benchmark's
// core unit reaches it through this header only.
#pragma once

#include <string>
#include <vector>

namespace bench_kernel {

// Seconds for `count` direct messages sealed by one MLS worker and opened (taken without a
// messaging service, as the receiving kernel hands them over) by the other's, each on its own
// encrypted store, one after the other.
double seal_open_seconds(int count);

// Seconds for `count` envelope round trips, one at a time, between two peer transports on
// loopback, the receiving side accepting each at once.
double transport_round_trip_seconds(int count);

// Gives the store in `dir` (keyed with the storage tests' secret) `count` trusted devices, each
// paired so that the other device begins the direct conversation. Empty on success, else what
// failed.
std::string seed_trusted_devices(const std::string& dir, int count);

}  // namespace bench_kernel

namespace bench_kernel {

// Whether the store in `dir` holds one established direct conversation (read with the sqlcipher
// command line).
bool conversation_established(const std::string& dir);

// Seals `count` direct messages on the stopped store of the first device of a seeded pair, into
// its established conversation, and removes their outbox rows so that queue_envelope alone puts
// them back; their wire encodings as hex text. Empty on success, else what failed.
std::string sealed_messages(const std::string& dir, int count, std::vector<std::string>& hex);

}  // namespace bench_kernel
