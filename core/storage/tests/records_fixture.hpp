// A fresh encrypted store in a temporary folder for the record operations' tests, with a dump of
// its whole content through the sqlcipher command line (to show that a refused write changed
// nothing) and small builders of ids and device id texts.
#pragma once

#include "test_util.hpp"

#include <korvane/storage/store.hpp>

#include <base/text.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane::storage::testing {

class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest();
  Connection& conn() { return store_.connection(); }
  // The whole database as `.dump` prints it, read by the sqlcipher command line.
  std::string dump();
  // Runs one SQL text directly on the connection; the test fails when it fails.
  void exec(const std::string& sql);
  int64_t count(const std::string& sql);

  TempDir dir_;
  EncryptedStore store_;
};

// The id whose 16 bytes are all `b`.
base::Uuid uuid(uint8_t b);
// The device id text of the identity key whose 32 bytes are all `n`.
std::string device_text(uint8_t n);

}  // namespace korvane::storage::testing
