// Sealing and opening terminal stream records that carry 16 KiB of output each (one read of
// the session's terminal), 1000 records a run.
//
// BM_TermRecord: every chunk as an output message (one message, its offset moved on) through
// term_record::seal and then term_record::open on a receive buffer, as the writer and the reader
// of a stream do. BM_Aead (the reference): libsodium's crypto_aead_chacha20poly1305_ietf_encrypt
// and _decrypt on the same frame bytes with the same direction label as associated data, into
// buffers of the record's size. The run ends with "ratio term-seal-vs-aead V" (the reference's time over ours).
#include "bench_ratio.hpp"

#include <korvane/coding_service/term_record.hpp>

#include <sodium.h>

#include <cstring>

namespace {

using namespace korvane::coding;

constexpr int kRecords = 1000;
constexpr size_t kChunk = 16384;
const base::Bytes kStreamKey(32, 0x3C);

std::string chunk() {
  std::string s(kChunk, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13);
  return s;
}

void BM_TermRecord(benchmark::State& state) {
  const std::string bytes = chunk();
  TermKeyState sealer = term_record::derive_state(kStreamKey, TermDirection::to_phone).value();
  TermKeyState opener = term_record::derive_state(kStreamKey, TermDirection::to_phone).value();
  uint64_t offset = 0;
  std::string buffer;
  // One message whose offset moves on, as the writer takes messages from its queue: what is
  // timed is the sealing and opening, not building a 16 KiB message (and converting it to a
  // WireMessage, another copy) for every record.
  WireMessage message = Output{0, bytes};
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      std::get<Output>(message).offset = offset;
      offset += kChunk;
      auto record = term_record::seal(sealer, message);
      if (!record) state.SkipWithError("not sealed");
      buffer += *record;
      auto opened = term_record::open(opener, buffer);
      if (!std::holds_alternative<WireMessage>(opened)) state.SkipWithError("not opened");
      benchmark::DoNotOptimize(opened);
    }
  }
}

void BM_Aead(benchmark::State& state) {
  const std::string frame = encode_wire_message(Output{0, chunk()});
  const auto key = term_record::derive_key(kStreamKey, TermDirection::to_phone).value();
  const std::string_view label = direction_label(TermDirection::to_phone);
  const auto* aad = reinterpret_cast<const uint8_t*>(label.data());
  uint8_t nonce[12] = {};
  uint64_t sequence = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      ++sequence;
      for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<uint8_t>(sequence >> (56 - 8 * b));
      base::Bytes sealed(12 + frame.size() + 16);
      std::memcpy(sealed.data() + 4, nonce + 4, 8);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + 12, &len, reinterpret_cast<const uint8_t*>(frame.data()),
                                                frame.size(), aad, label.size(), nullptr, nonce, key.data());
      base::Bytes opened(frame.size());
      unsigned long long plain_len = 0;
      if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &plain_len, nullptr, sealed.data() + 12, len, aad,
                                                    label.size(), nonce, key.data()) != 0)
        state.SkipWithError("decrypt failed");
      benchmark::DoNotOptimize(opened.data());
    }
  }
}

BENCHMARK(BM_TermRecord)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_Aead)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::print_ratio("term-seal-vs-aead", times.ns("BM_Aead"), times.ns("BM_TermRecord"));
  return 0;
}
