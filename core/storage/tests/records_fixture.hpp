// A fresh encrypted store in a temporary folder for the record operations' tests, with a dump of
// its whole content through the sqlcipher command line (to show that a refused write changed
// nothing) and small builders of ids and device id texts.
#pragma once

#include "test_util.hpp"

#include <korvane/storage/store.hpp>
#include <korvane/storage/trust.hpp>

#include <base/text.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane::storage::testing {

inline constexpr int64_t kFixturePairedAt = 1'800'000'000'000;

class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest();
  Connection& conn() { return store_.connection(); }
  // The whole database as `.dump` prints it, read by the sqlcipher command line.
  std::string dump();
  // Runs one SQL text directly on the connection; the test fails when it fails.
  void exec(const std::string& sql);
  int64_t count(const std::string& sql);
  // The first column of every row of a query run by the sqlcipher command line, one per line.
  std::string cli_query(const std::string& sql);

  // A trusted device (and its contact) whose identity key is 32 bytes of n; returns its id text.
  std::string seed_device(uint8_t n, int64_t paired_at_ms = 1000);
  // A direct conversation with that peer in the given setup state (its setup message id is all
  // 0xee bytes, except in state 3).
  void seed_conversation(const base::Uuid& conversation_id, const std::string& peer, int setup_state,
                         int64_t next_sender_sequence = 0, int64_t mls_epoch = 0);
  // The MLS state pair, so that checkpoint writes find their records.
  void seed_mls_state();
  std::string checkpoint();

  TempDir dir_;
  EncryptedStore store_;
};

// The id whose 16 bytes are all `b`.
base::Uuid uuid(uint8_t b);
// The device id text of the identity key whose 32 bytes are all `n`.
std::string device_text(uint8_t n);

// The 32 bytes all `n`.
std::array<uint8_t, 32> key_of(uint8_t n);
// A binding of the device whose identity key is key_of(n), valid for a day from `issued`, whose
// key package is 64 bytes of `package`.
mls_bootstrap_wire::MlsBootstrapBinding binding(uint8_t n, int64_t issued, uint8_t package = 1);
// A pairing outcome for that device: contact uuid(n), three grants, role 1.
PairingOutcome outcome(uint8_t n, int64_t issued = kFixturePairedAt, int64_t paired_at_ms = kFixturePairedAt);

}  // namespace korvane::storage::testing
