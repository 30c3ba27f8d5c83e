// Feeds arbitrary bytes to the joiner's acceptance path: the invitation decoder, then (for
// anything that decodes) the signature, time-window, store and Noise steps. Only a genuine,
// signed invitation may reach the store, and the store is asked at most once per acceptance.
#include <korvane/pairing/invite.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>

using namespace korvane;

namespace {

struct CountingStore final : pairing::PairingStore {
  int consumed = 0;
  asio::awaitable<base::Result<void, pairing::StoreFailure>> consume_pairing_invite(pairing::ConsumeInviteRequest) override {
    ++consumed;
    co_return base::ok<pairing::StoreFailure>();
  }
  asio::awaitable<base::Result<pairing::CommitOutcome, pairing::StoreFailure>> commit_pairing(pairing::PairingCompletion) override {
    co_return base::unexpected(pairing::StoreFailure::Refused);
  }
};


asio::awaitable<void> try_accept(CountingStore& store, pairing::wire::PairingInvite invite, uint64_t now) {
  auto r = co_await identity::accept_pairing_invite(store, invite, now, pairing_transport::system_sleeper());
  if (store.consumed > 1) std::abort();
  if (store.consumed == 1 && !identity::verify_pairing_invite(invite)) std::abort();
  if (r && r->message2.size() != 48) std::abort();
}

}  // namespace

// A genuine signed invitation, made once; the fuzzer's bytes are laid over it so that most inputs
// reach the signature, window and store steps instead of stopping in the decoder.
const base::Bytes& genuine_invite() {
  static const base::Bytes bytes = [] {
    auto key = identity::generate_secret().value();
    auto made = identity::create_pairing_invite(key, 1'700'000'000'000, {"tcp4://192.168.1.20:45900"}, {}).value();
    return pairing::wire::encode_invite(made.first).value();
  }();
  return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t now = 0;
  for (int i = 0; i < 8; ++i) now = (now << 8) | data[i];
  base::Bytes input;
  if (data[8] & 1) {
    // Overlay: pairs of (offset, xor) bytes applied to the genuine invitation.
    input = genuine_invite();
    for (size_t i = 9; i + 1 < size; i += 2) input[data[i] * 7 % input.size()] ^= data[i + 1];
    now = 1'700'000'000'000 + (now % 2'000'000) - 600'000;
  } else {
    input.assign(data + 9, data + size);
  }
  auto invite = pairing::wire::decode_invite(input);
  if (!invite) return 0;
  // Anything that decodes also re-encodes to the same bytes.
  auto again = pairing::wire::encode_invite(*invite);
  if (!again || *again != input) std::abort();
  asio::io_context io;
  CountingStore store;
  asio::co_spawn(io, try_accept(store, *invite, now), asio::detached);
  io.run();
  return 0;
}
