// Encoding an envelope, its additional authenticated data, or a strict message allocates exactly
// one buffer. This binary counts every allocation.
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/pairing_wire.hpp>
#include <korvane/protocol/wire.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<size_t> g_allocations{0};

[[gnu::noinline]] void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace korvane {
namespace {

template <class F>
size_t allocations_of(F&& f) {
  size_t before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

TEST(Allocations, OnePerEncoding) {
  wire::EnvelopeV1 e;
  e.id.fill(1);
  e.sender[0] = 0x12;
  e.sender[1] = 0x20;
  protocol::DeviceId other = e.sender;
  other[5] = 9;
  e.recipient = protocol::Recipient::to_device(other);
  e.ciphertext.assign(1 << 20, 7);
  e.created_at_ms = 1;
  e.expires_at_ms = 2;
  e.optional["x-a"] = {1};
  e.optional["x-b"] = {};
  base::Result<base::Bytes, wire::EnvelopeWireError> out = base::Bytes{};
  EXPECT_EQ(allocations_of([&] { out = wire::encode_envelope_from_slice(e); }), 1u);
  EXPECT_EQ(out->size(), out->capacity());
  EXPECT_EQ(allocations_of([&] { out = wire::envelope_aad(e); }), 1u);
  // Decoding copies the ciphertext once and allocates only the map's own nodes besides.
  auto encoded = wire::encode_envelope_from_slice(e).value();
  base::Result<wire::EnvelopeV1, wire::EnvelopeWireError> decoded = wire::EnvelopeV1{};
  e.optional.clear();
  auto plain = wire::encode_envelope_from_slice(e).value();
  EXPECT_EQ(allocations_of([&] { decoded = wire::decode_envelope(plain, 1, wire::kMaxCiphertextTransport); }), 1u);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_GT(allocations_of([&] { decoded = wire::decode_envelope(encoded, 1, wire::kMaxCiphertextTransport); }), 1u);
  // The header alone needs no buffer; the taken encoding becomes the ciphertext in place.
  EXPECT_EQ(allocations_of([&] { decoded = wire::decode_envelope_header(plain, 1, wire::kMaxCiphertextTransport); }), 0u);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ciphertext.size(), 0u);
  const uint8_t* buffer = plain.data();
  EXPECT_EQ(allocations_of([&] { decoded = wire::decode_owned_envelope(std::move(plain), 1, wire::kMaxCiphertextTransport); }), 0u);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ciphertext.data(), buffer);
  EXPECT_EQ(decoded->ciphertext, e.ciphertext);
  // The ciphertext handed over is not copied anywhere but into the output.
  base::Bytes ciphertext(1000, 3);
  EXPECT_EQ(allocations_of([&] { out = wire::encode_envelope_parts(e, std::move(ciphertext)); }), 1u);

  pairing_wire::PairingFrame f;
  f.invite_id.fill(2);
  f.content = pairing_wire::PairingConfirmation{1, f.invite_id, {}, {protocol::Capability::sync}};
  f.sequence = 7;
  base::Result<base::Bytes, pairing_wire::PairingFrameError> frame = base::Bytes{};
  EXPECT_EQ(allocations_of([&] { frame = pairing_wire::encode_frame(f); }), 1u);
  ASSERT_TRUE(frame.has_value());
}

}  // namespace
}  // namespace korvane
