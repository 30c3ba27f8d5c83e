// A two-member MLS group and the seal/open loops the MLS benchmarks share. The message size is
// the benchmark's argument.
#pragma once

#include <mls/group.hpp>
#include <mls/key_package.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <variant>

namespace bench {

struct MlsPair {
  mls::SignatureKey alice_sig, bob_sig;
  mls::Group alice, bob;
};

// Alice creates the group and adds Bob, who joins from the Welcome.
inline MlsPair make_mls_pair(uint8_t group_id_byte) {
  MlsPair p;
  p.alice_sig = *mls::generate_signature_key();
  p.bob_sig = *mls::generate_signature_key();
  mls::KeyPackageOptions o;
  o.credential.identity = {'a'};
  o.lifetime = {0, UINT64_MAX};
  auto akp = *mls::create_key_package(p.alice_sig, o);
  o.credential.identity = {'b'};
  auto bkp = *mls::create_key_package(p.bob_sig, o);
  p.alice = *mls::Group::create(mls::Bytes(16, group_id_byte), akp);
  auto out = *p.alice.commit_add(p.alice_sig, bkp.key_package);
  (void)p.alice.merge_pending_commit();
  p.bob = *mls::Group::join(std::get<mls::Welcome>(out.welcome->body), bkp);
  return p;
}

inline const mls::Bytes kMlsAad(64, 0xaa);

inline void BM_MlsSeal(benchmark::State& state) {
  MlsPair p = make_mls_pair(1);
  mls::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto m = p.alice.seal(p.alice_sig, data, kMlsAad);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Messages are sealed in batches outside the timing, since each can be opened only once.
inline void BM_MlsOpen(benchmark::State& state) {
  MlsPair p = make_mls_pair(2);
  mls::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  std::deque<mls::PrivateMessage> queue;
  for (auto _ : state) {
    if (queue.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 256; ++i)
        queue.push_back(std::get<mls::PrivateMessage>(p.alice.seal(p.alice_sig, data, kMlsAad)->body));
      state.ResumeTiming();
    }
    auto r = p.bob.open(queue.front());
    if (!r) state.SkipWithError("open failed");
    queue.pop_front();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace bench
