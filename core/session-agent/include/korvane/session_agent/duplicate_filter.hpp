// Drops copies whose bytes were already seen during the last three seconds. Programs often
// announce one copy several times, or take the clipboard again with unchanged content.
#pragma once

#include <crypto/crypto.hpp>

#include <base/bytes.hpp>

#include <cstdint>
#include <deque>

namespace korvane::session_agent {

class DuplicateFilter {
 public:
  static constexpr uint64_t kWindowMs = 3000;
  static constexpr size_t kCapacity = 32;

  // True when the copy is new (and records it); false when it repeats one seen in the window. A
  // repeat does not extend the remembered copy's life.
  bool remember_if_new(base::ByteView bytes, uint64_t now_ms);
  bool remember_digest_if_new(const crypto::Sha256Digest& digest, uint64_t now_ms);

 private:
  struct Entry {
    crypto::Sha256Digest digest;
    uint64_t at_ms;
  };
  std::deque<Entry> ring_;
};

}  // namespace korvane::session_agent
