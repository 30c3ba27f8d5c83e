// Transfer-batch sealing by the MLS worker: batches of 16 frames of 64 KiB sealed into one
// direct conversation with one store transaction, against the floor of raw ChaCha20-Poly1305
// encryption plus one Ed25519 signature per frame (libsodium). Prints
// "ratio transfer-seal-vs-floor VALUE" (the floor's time per frame over the worker's) for frames
// handed to the transport, as the transfer service seals them, and
// "ratio transfer-seal-queued-vs-floor VALUE" for frames queued in the outbox as well.
//
// One batch is outstanding at a time, as with the transfer service, which waits for a chunk's
// sealed frames before it serves the next chunk; the worker overlaps each batch's store
// transaction with sealing that batch's frames.
#include "mls_worker_harness.hpp"

#include "bench_ratio.hpp"

#include <korvane/mls/group_send.hpp>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>

namespace {

using namespace korvane;
using namespace bench;

constexpr size_t kFrameBytes = 64 * 1024;
constexpr uint32_t kFramesPerBatch = 16;

struct Fixture {
  asio::io_context io;
  Pair pair;
  base::Uuid conversation = uuid(0x42);
  uint32_t next = 0;

  Fixture() {
    drive(io, [this]() -> asio::awaitable<void> {
      co_await pair.start();
      auto request = pair.setup_request(pair.b, 0x42);
      auto setup = co_await mls_service::setup(pair.a.h(), request);
      auto join = Pair::join_request(pair.a, setup->setup_envelope, 0x50);
      auto joined = co_await mls_service::join(pair.b.h(), join);
      mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), pair.b.id};
      auto done = co_await mls_service::complete(pair.a.h(), ack);
      if (!done) std::abort();
    }());
  }
  ~Fixture() { drive(io, pair.stop()); }

  void seal_batch(const base::Bytes& bytes, bool to_transport) {
    drive(io, [this, &bytes, to_transport]() -> asio::awaitable<void> {
      mls_service::TransferBatch b;
      b.conversation_id = conversation;
      b.created_at_ms = wall_ms();
      b.expires_at_ms = b.created_at_ms + 600000;
      b.skip_outbox = to_transport;
      for (uint32_t i = 0; i < kFramesPerBatch; ++i, ++next) {
        mls_service::TransferFrame f;
        f.chunk = protocol::FileChunk{uuid(0x77), next / kFramesPerBatch, i, kFramesPerBatch, bytes};
        f.message_id = uuid(0x10);
        std::memcpy(f.message_id.data() + 4, &next, 4);
        f.nonce = f.message_id;
        f.nonce[0] = 0x20;
        b.frames.push_back(std::move(f));
      }
      auto sealed = co_await mls_service::transfer_batch(pair.a.h(), std::move(b));
      if (!sealed) std::abort();
    }());
  }
};

// state.range(0): 1 for frames handed to the transport (what the transfer service asks for: only
// the conversation's sequence and state are stored), 0 for frames queued in the outbox too.
void BM_TransferSeal(benchmark::State& state) {
  Fixture f;
  base::Bytes bytes(kFrameBytes, 0x5a);
  for (auto _ : state) f.seal_batch(bytes, state.range(0) == 1);
  state.SetItemsProcessed(int64_t(state.iterations()) * kFramesPerBatch);
  state.SetBytesProcessed(int64_t(state.iterations()) * kFramesPerBatch * int64_t(kFrameBytes));
}

void BM_Floor(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  std::vector<uint8_t> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 1);
  std::vector<uint8_t> nonce(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, 2);
  std::vector<uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), sk.data());
  std::vector<uint8_t> plain(kFrameBytes, 0x5a), cipher(kFrameBytes + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<uint8_t> signature(crypto_sign_BYTES);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kFramesPerBatch; ++i) {
      unsigned long long len = 0;
      nonce[0] = uint8_t(i);
      crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                                nonce.data(), key.data());
      crypto_sign_detached(signature.data(), nullptr, cipher.data(), len, sk.data());
      benchmark::DoNotOptimize(signature.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFramesPerBatch);
  state.SetBytesProcessed(int64_t(state.iterations()) * kFramesPerBatch * int64_t(kFrameBytes));
}

BENCHMARK(BM_Floor)->Apply(bench::fastest_of<3>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransferSeal)->Arg(1)->Arg(0)->Apply(bench::fastest_of<3>)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // seal_batch waits for each batch's answer before the next is built.
  std::printf("transfer batches outstanding at once: 1 (of %u frames of %zu bytes)\n", kFramesPerBatch, kFrameBytes);
  bench::print_ratio("transfer-seal-queued-vs-floor", collector.ns("BM_Floor"), collector.ns("BM_TransferSeal/0"));
  bench::print_ratio("transfer-seal-vs-floor", collector.ns("BM_Floor"), collector.ns("BM_TransferSeal/1"));
  return 0;
}
