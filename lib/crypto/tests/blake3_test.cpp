// BLAKE3 against the official vectors and the b3sum program, on every backend the processor
// can run, fed whole and in uneven pieces, with extended output read from several offsets.
#include <crypto/blake3.hpp>

#include "blake3_impl.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vectors_dir.hpp>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace crypto {
namespace {

using base::Bytes;
using crypto_test::tohex;
using crypto_test::unhex;

// Each name is both the argument to force_backend and the suffix of the test name, so it may hold
// only letters, digits and underscores.
const char* const kBackends[] = {"portable", "sse41", "avx2", "avx512"};

// Runs the test body once per backend the processor has, restoring the automatic choice.
class Blake3Backend : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A backend the processor cannot run is skipped rather than failed, and the test body does not
    // run.
    if (!blake3_detail::force_backend(GetParam())) GTEST_SKIP() << "processor lacks " << GetParam();
    ASSERT_EQ(blake3_backend(), GetParam());
  }
  // The forced backend outlives the test object, and GoogleTest calls TearDown even after a skip,
  // so later tests start from the automatic choice.
  void TearDown() override { ASSERT_TRUE(blake3_detail::force_backend("auto")); }
};

// The values index Vectors::Case::out, so their order must match the order in which vectors()
// fills that array.
enum class Mode { hash, keyed, derive };

// Keyed mode reads 32 bytes from key, which must be at least that long; the other modes ignore it,
// and only derive uses context.
Blake3 make_hasher(Mode mode, const Bytes& key, const std::string& context) {
  switch (mode) {
    case Mode::keyed: return Blake3::keyed(std::span<const uint8_t, 32>(key.data(), 32));
    case Mode::derive: return Blake3::derive_key(context);
    case Mode::hash: break;
  }
  return Blake3();
}

// Feeds input in pieces of `piece` bytes (0: all at once).
void feed(Blake3& h, base::ByteView input, size_t piece) {
  // Zero needs its own branch because the loop below would never advance.
  if (piece == 0) {
    h.update(input);
    return;
  }
  // The last piece is cut to what is left: 1025 bytes in pieces of 1000 go in as 1000 and 25.
  // Empty input makes no update call at all here.
  for (size_t off = 0; off < input.size(); off += piece) h.update(input.subspan(off, std::min(piece, input.size() - off)));
}

struct Vectors {
  Bytes key;
  std::string context;
  struct Case {
    size_t input_len;
    Bytes out[3];  // hash, keyed, derive
  };
  std::vector<Case> cases;
};

// The file is parsed on the first call and the result shared by the tests. A missing file throws,
// so it shows up as a failure and not as an empty set of cases.
const Vectors& vectors() {
  static const Vectors v = [] {
    std::ifstream in(korvane_test::vectors_file("blake3/test_vectors.json"));
    if (!in) throw std::runtime_error("cannot open vector file blake3/test_vectors.json");
    const auto j = nlohmann::json::parse(in);
    Vectors v;
    const std::string key = j.at("key");
    // The key's characters are used directly as bytes, unlike the expected outputs, which are hex
    // and go through unhex.
    v.key.assign(key.begin(), key.end());
    v.context = j.at("context_string");
    for (const auto& c : j.at("cases"))
      v.cases.push_back({c.at("input_len").get<size_t>(),
                         {unhex(c.at("hash").get<std::string>()), unhex(c.at("keyed_hash").get<std::string>()),
                          unhex(c.at("derive_key").get<std::string>())}});
    return v;
  }();
  return v;
}

Bytes vector_input(size_t len) {
  Bytes in(len);
  // The pattern must match the one the vectors were made with. Since 251 is prime, it does not
  // line up with blocks or chunks: byte 1024 is 20, not 0, so neighbouring chunks differ.
  for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i % 251);
  return in;
}

TEST_P(Blake3Backend, OfficialVectorsAllModesAndPieceSizes) {
  const auto& v = vectors();
  // Without a minimum, a truncated file with few or no cases would pass unnoticed.
  ASSERT_GE(v.cases.size(), 30u);
  for (const auto& c : v.cases) {
    const Bytes input = vector_input(c.input_len);
    for (Mode mode : {Mode::hash, Mode::keyed, Mode::derive}) {
      const Bytes& want = c.out[static_cast<int>(mode)];
      // The sizes cover the whole input at once, single bytes, just under and exactly one 64-byte
      // block, a size that fits neither blocks nor chunks, one 1024-byte chunk, three chunks plus
      // a byte, and sixteen chunks.
      for (size_t piece : {0u, 1u, 63u, 64u, 1000u, 1024u, 3073u, 16384u}) {
        SCOPED_TRACE(testing::Message() << "len " << c.input_len << " mode " << static_cast<int>(mode) << " piece "
                                        << piece);
        Blake3 h = make_hasher(mode, v.key, v.context);
        feed(h, input, piece);
        Bytes out(want.size());
        h.finalize(out);
        ASSERT_EQ(tohex(out), tohex(want));
        // The plain digest must equal the first 32 bytes of the extended output. Calling it on the
        // same hasher also shows that the earlier finalize left the state alone.
        ASSERT_EQ(tohex(h.finalize()), tohex(base::ByteView(want).subspan(0, 32)));
      }
      if (mode == Mode::hash) {
        ASSERT_EQ(tohex(blake3(input)), tohex(base::ByteView(want).subspan(0, 32)));
      }
    }
  }
}

TEST_P(Blake3Backend, ExtendedOutputFromAnyOffset) {
  const auto& v = vectors();
  for (const auto& c : v.cases) {
    // Four lengths are enough here: empty, one byte, one byte past a chunk, and 100 full chunks.
    if (c.input_len != 0 && c.input_len != 1 && c.input_len != 1025 && c.input_len != 102400) continue;
    const Bytes input = vector_input(c.input_len);
    for (Mode mode : {Mode::hash, Mode::keyed, Mode::derive}) {
      const Bytes& want = c.out[static_cast<int>(mode)];
      Blake3 h = make_hasher(mode, v.key, v.context);
      h.update(input);
      // The offsets sit on and around the 64-byte edges of the output blocks, so reads start
      // inside a block, at its edge and across it. One hasher serves them all.
      for (size_t seek : {0u, 1u, 31u, 63u, 64u, 65u, 100u, 128u}) {
        for (size_t len : {0u, 1u, 3u, 64u}) {
          // Skips reads that run past the expected bytes; seek 128 with length 64 would need 192
          // of them.
          if (seek + len > want.size()) continue;
          Bytes out(len);
          h.finalize(out, seek);
          ASSERT_EQ(tohex(out), tohex(base::ByteView(want).subspan(seek, len)))
              << "len " << c.input_len << " seek " << seek << " out " << len;
        }
      }
    }
  }
}

TEST_P(Blake3Backend, FinalizeLeavesStateUsable) {
  const Bytes input = vector_input(200'000);
  // The cuts fall at nothing, at and just past one chunk, at 64 and 128 whole chunks, and in
  // between. If finalize altered the state, the digest after the second update would differ.
  for (size_t cut : {0u, 1u, 1024u, 1025u, 65536u, 70000u, 131072u}) {
    Blake3 h;
    h.update(base::ByteView(input).subspan(0, cut));
    EXPECT_EQ(h.finalize(), blake3(base::ByteView(input).subspan(0, cut))) << cut;
    h.update(base::ByteView(input).subspan(cut));
    EXPECT_EQ(h.finalize(), blake3(input)) << cut;
  }
}

// Random files, random piece sizes, the three modes and a long output, each against b3sum.
TEST_P(Blake3Backend, MatchesB3sumOnRandomFiles) {
  crypto_test::TempDir dir;
  // The names have different lengths, so each backend gets its own data, and the fixed seed makes
  // a failure repeatable.
  std::mt19937_64 rng(0xb1a4e3 + std::string_view(GetParam()).size());
  const std::string key_file = dir.file("key");
  Bytes key(32);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  crypto_test::write_file(key_file, key);
  const std::string context = "example.org 2024-01-01 file chunk keys";

  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{8193},
                      size_t{64 * 1024 + 1}, size_t{1 << 20}, size_t{(1 << 20) + 12345}, size_t{3 * (1 << 20) + 7}}) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string file = dir.file("data");
    crypto_test::write_file(file, data);
    // A piece may exceed the file, which then goes in with one update; the largest file needs at
    // least eleven.
    const size_t piece = std::uniform_int_distribution<size_t>(1, 300'000)(rng);
    SCOPED_TRACE(testing::Message() << "size " << size << " piece " << piece);

    const struct {
      Mode mode;
      std::string args;
    } runs[] = {
        {Mode::hash, ""},
        {Mode::keyed, "--keyed"},
        {Mode::derive, "--derive-key '" + context + "'"},
    };
    for (const auto& run : runs) {
      // b3sum reads the key from standard input in keyed mode; in the other modes the redirect has
      // no effect because a file is named. The context is in single quotes for the shell, so it
      // must not contain one.
      const std::string want = crypto_test::run("b3sum --no-names --length 200 " + run.args + " " + file + " < " +
                                                key_file);
      Blake3 h = make_hasher(run.mode, key, context);
      feed(h, data, piece);
      Bytes out(200);
      h.finalize(out);
      // b3sum ends its line with a newline, so one is added to the 400 hex digits.
      EXPECT_EQ(tohex(out) + "\n", want) << run.args;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Blake3Backend, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param); });

// The SIMD kernels against the portable one on raw many-input hashing, including chunk
// counters that carry into the high word partway through a batch.
TEST(Blake3Kernels, AgreeWithPortableIncludingCounterCarry) {
  std::mt19937_64 rng(7);
  // Each of the 37 inputs has 1024 bytes, enough for the largest case of 16 blocks. As 37 is no
  // multiple of 4, 8 or 16, kernels working in such groups also have a remainder to handle.
  Bytes data(37 * 1024);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint8_t* inputs[37];
  for (int i = 0; i < 37; ++i) inputs[i] = data.data() + 1024 * i;
  uint32_t key[8];
  for (auto& w : key) w = static_cast<uint32_t>(rng());

  // The kernels are called directly, so the forced or automatic backend plays no part.
  std::vector<std::pair<const char*, blake3_detail::HashManyFn>> kernels;
  if (__builtin_cpu_supports("sse4.1")) kernels.push_back({"sse41", blake3_detail::hash_many_sse41});
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", blake3_detail::hash_many_avx2});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f"))
    kernels.push_back({"avx512", blake3_detail::hash_many_avx512});
  if (kernels.empty()) GTEST_SKIP() << "no SIMD on this processor";

  struct Case {
    size_t n, blocks;
    uint64_t counter;
    bool increment;
    uint8_t flags, start, end;
  };
  // In the second case input 20 has counter 2^32 - 1 and input 21 has 2^32, so the carry falls
  // between two lanes of one four-lane pass. In the third, input 4 wraps from 2^64 - 1 to 0. The
  // last uses three blocks, so first, middle and last blocks carry different flags.
  const Case cases[] = {
      {37, 16, 0, true, 0, blake3_detail::kChunkStart, blake3_detail::kChunkEnd},
      {37, 16, (uint64_t{1} << 32) - 21, true, blake3_detail::kKeyedHash, blake3_detail::kChunkStart,
       blake3_detail::kChunkEnd},
      {16, 16, ~uint64_t{0} - 3, true, 0, blake3_detail::kChunkStart, blake3_detail::kChunkEnd},
      {29, 1, 0, false, blake3_detail::kParent, 0, 0},
      {5, 3, 77, true, blake3_detail::kDeriveKeyMaterial, 1, 2},
  };
  for (const auto& c : cases) {
    Bytes want(32 * c.n), got(32 * c.n);
    blake3_detail::hash_many_portable(inputs, c.n, c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end,
                                      want.data());
    for (const auto& [name, fn] : kernels) {
      // Cleared for each kernel, so one that leaves outputs unwritten cannot pass on the results
      // of the one before.
      std::fill(got.begin(), got.end(), 0);
      fn(inputs, c.n, c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end, got.data());
      EXPECT_EQ(tohex(got), tohex(want)) << name << " n " << c.n << " counter " << c.counter;
    }
  }
}

TEST(Blake3Backends, AutomaticChoiceAndRefusals) {
  const std::string_view chosen = blake3_backend();
  EXPECT_TRUE(chosen == "avx512" || chosen == "avx2" || chosen == "sse41" || chosen == "portable") << chosen;
  // The widest instruction set is tested first, as it should win. With neither AVX-512 nor AVX2,
  // only the list of allowed names above applies.
  if (__builtin_cpu_supports("avx512f")) {
    EXPECT_EQ(chosen, "avx512");
  } else if (__builtin_cpu_supports("avx2")) {
    EXPECT_EQ(chosen, "avx2");
  }
  // An unknown name must be refused and must also leave the current choice as it was, which the
  // next line checks.
  EXPECT_FALSE(blake3_detail::force_backend("neon"));
  EXPECT_EQ(blake3_backend(), chosen);
}

}  // namespace
}  // namespace crypto
