// Trusted devices for the benchmarks that read them: rows with bindings that pass every check on
// reading, inserted straight into the store in one transaction.
#pragma once

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/storage/db.hpp>

#include <crypto/crypto.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace storage_bench {

// One capability grant of every seeded device: (direction, capability code).
using GrantCode = std::pair<int, int>;

// An id whose last 8 bytes are n, big-endian, after a 0x7e first byte.
inline base::Uuid numbered_id(uint64_t n) {
  base::Uuid id{};
  for (int i = 0; i < 8; ++i) id[static_cast<size_t>(15 - i)] = static_cast<uint8_t>(n >> (8 * i));
  id[0] = 0x7e;
  return id;
}

// Inserts `count` devices, each with its own contact and the given grants, paired at `paired_at_ms`
// with a binding valid for a day from then; returns their ids in insertion order. A failure is
// reported on stderr as `program` and exits.
inline std::vector<korvane::protocol::DeviceId> seed_trusted_devices(korvane::storage::Connection& conn,
                                                                     uint32_t count,
                                                                     const std::vector<GrantCode>& grants,
                                                                     int64_t paired_at_ms, const char* program) {
  namespace mbw = korvane::mls_bootstrap_wire;
  auto must = [program](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "%s: seeding %s failed\n", program, what);
      std::exit(1);
    }
  };
  std::vector<korvane::protocol::DeviceId> ids;
  ids.reserve(count);
  must(conn.exec("BEGIN").has_value(), "begin");
  for (uint32_t n = 0; n < count; ++n) {
    std::array<uint8_t, 32> key{};
    for (int i = 0; i < 4; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    key[31] = 1;
    mbw::MlsCredential c;
    c.device_identity_public_key = key;
    c.mls_signature_public_key = key;
    c.mls_signature_public_key[30] = 2;
    c.device_id = korvane::protocol::device_id_from_key(key);
    mbw::MlsBootstrapBinding b;
    b.credential = *mbw::encode_credential(c);
    b.key_package = base::Bytes(256, static_cast<uint8_t>(n));
    b.key_package_hash = crypto::sha256(b.key_package);
    b.mls_signature_public_key = c.mls_signature_public_key;
    b.issued_at_ms = static_cast<uint64_t>(paired_at_ms);
    b.expires_at_ms = static_cast<uint64_t>(paired_at_ms + 86400000);
    auto binding = mbw::encode_binding(b, true);
    must(binding.has_value(), "binding");
    const base::Uuid contact = numbered_id(n);
    const std::string text = korvane::protocol::device_id_text(c.device_id);
    auto st = conn.prepare("INSERT INTO contacts (contact_id, created_at_ms) VALUES (?1, 1)");
    must(st && st->bind_blob(1, contact) && st->run(), "contact");
    auto dev = conn.prepare(
        "INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, mls_bootstrap_binding, "
        "paired_at_ms, transcript_hash, pairing_role) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)");
    must(dev && dev->bind_text(1, text) && dev->bind_blob(2, contact) && dev->bind_blob(3, key) &&
             dev->bind_blob(4, *binding) && dev->bind_int(5, paired_at_ms) && dev->bind_blob(6, key) && dev->run(),
         "device");
    for (const auto& [direction, code] : grants) {
      auto g = conn.prepare("INSERT INTO pairing_capability_grants VALUES (?1, ?2, ?3)");
      must(g && g->bind_text(1, text) && g->bind_int(2, direction) && g->bind_int(3, code) && g->run(), "grant");
    }
    ids.push_back(c.device_id);
  }
  must(conn.exec("COMMIT").has_value(), "commit");
  return ids;
}

}  // namespace storage_bench
