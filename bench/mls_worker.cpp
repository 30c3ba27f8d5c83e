// One application message sealed by one device's MLS worker and opened by the other's, each with
// its own encrypted store: the sealing queues the envelope with the sender sequence, epoch and
// checkpoint in one transaction, the opening admits it with the epoch and checkpoint in one
// transaction; every step runs on a snapshot of the key store and exports the whole state.
// Against the MLS library alone sealing and opening the same message in a two-member group, with
// 1, 10, 100 and 1000 conversations' groups in each device's state. Prints
// "ratio worker-open-vs-library-N VALUE" (the library's time over the worker's).
#include "mls_worker_harness.hpp"

#include "bench_ratio.hpp"
#include "mls_pair.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace {

using namespace korvane;
using namespace bench;

// Adds `count` groups with strangers to the worker's state (the key store only).
asio::awaitable<void> add_groups(const mls_service::Handle& h, int count, uint8_t tag) {
  auto fill = [count, tag](mls_service::Device& d) -> asio::awaitable<mls_worker::Result<int>> {
    auto now = uint64_t(wall_ms());
    std::optional<identity::IdentityKeyPair> stranger;
    std::optional<mls_state::MlsState> pool;
    for (int i = 0; i < count; ++i) {
      if (i % 48 == 0) {
        stranger.emplace(std::move(*identity::generate_secret()));
        pool.emplace(std::move(*mls_bootstrap::create_state(*stranger, now)));
      }
      auto binding = mls_bootstrap::take_binding(*pool, *stranger, now);
      if (!binding) co_return base::unexpected(mls_worker::Failure::State);
      base::Bytes id(16, tag);
      id[1] = uint8_t(i);
      id[2] = uint8_t(i >> 8);
      if (!mls_conversation::create_group(d.mls, id, *binding, now)) co_return base::unexpected(mls_worker::Failure::State);
    }
    co_return count;
  };
  auto r = co_await h.call<int>(mls_worker::Kind::Content, fill);
  if (!r) std::abort();
}

struct Fixture {
  asio::io_context io;
  Pair pair;
  base::Uuid conversation = uuid(0x42);
  uint32_t next = 0;

  explicit Fixture(int conversations) {
    drive(io, [this, conversations]() -> asio::awaitable<void> {
      co_await pair.start();
      auto request = pair.setup_request(pair.b, 0x42);
      auto setup = co_await mls_service::setup(pair.a.h(), request);
      auto join = Pair::join_request(pair.a, setup->setup_envelope, 0x50);
      auto joined = co_await mls_service::join(pair.b.h(), join);
      mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), pair.b.id};
      auto done = co_await mls_service::complete(pair.a.h(), ack);
      if (!done) std::abort();
      co_await add_groups(pair.a.h(), conversations - 1, 0xa1);
      co_await add_groups(pair.b.h(), conversations - 1, 0xb1);
    }());
  }
  ~Fixture() { drive(io, pair.stop()); }

  // One message from a to b through both workers.
  void exchange(const base::Bytes& body) {
    drive(io, [this, &body]() -> asio::awaitable<void> {
      ++next;
      mls_service::ConversationSealRequest r;
      r.conversation_id = conversation;
      r.message_id = uuid(0);
      r.message_id[0] = 0x10;
      std::memcpy(r.message_id.data() + 4, &next, 4);
      r.nonce = r.message_id;
      r.nonce[0] = 0x20;
      r.created_at_ms = wall_ms();
      r.expires_at_ms = r.created_at_ms + 600000;
      r.content = protocol::ChatMessage{};
      auto& chat = std::get<protocol::ChatMessage>(r.content);
      chat.message_id = r.message_id;
      chat.conversation_id = conversation;
      chat.sender = pair.a.id;
      chat.created_at_ms = uint64_t(r.created_at_ms);
      chat.body = std::string(body.begin(), body.end());
      auto seal = [r](mls_service::Device& d) { return mls_service::seal_conversation_content(d, r); };
      auto sealed = co_await pair.a.h().call<mls_service::SealedConversationEnvelope>(mls_worker::Kind::Content, seal);
      if (!sealed) std::abort();
      mls_service::RefusedRequest in{sealed->envelope, wall_ms(), pair.a.id};
      auto opened = co_await mls_service::refused(pair.b.h(), in);
      if (!opened) std::abort();
    }());
  }
};

void BM_WorkerSealOpen(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  base::Bytes body(1024, 'x');
  for (auto _ : state) f.exchange(body);
}

void BM_LibrarySealOpen(benchmark::State& state) {
  bench::MlsPair p = bench::make_mls_pair(5);
  mls::Bytes data(1024, 'x');
  for (auto _ : state) {
    auto m = p.alice.seal(p.alice_sig, data, bench::kMlsAad);
    auto r = p.bob.open(std::get<mls::PrivateMessage>(m->body));
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_LibrarySealOpen)->Apply(bench::fastest_of<3>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerSealOpen)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Apply(bench::fastest_of<3>)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  double library = collector.ns("BM_LibrarySealOpen");
  for (int n : {1, 10, 100, 1000}) {
    std::string name = "worker-open-vs-library-" + std::to_string(n);
    bench::print_ratio(name.c_str(), library, collector.ns("BM_WorkerSealOpen/" + std::to_string(n)));
  }
  return 0;
}
