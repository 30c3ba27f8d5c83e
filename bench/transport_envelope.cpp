// Envelope round trips through the peer transport between two of our nodes on loopback, against
// the bare request-response of the stack in the same run carrying the same request bodies; and
// how long the 257th inbound envelope waits for its refusal while the kernel takes none of the
// 256 before it. Round trips are one at a time on an established connection; the transport's
// includes the receiving kernel's acknowledgement. Both are timed from the bench's thread to the
// moment the answer is there on the loop's thread. Final lines:
//   transport-envelope-1k p50 MS p99 MS / rr p50 MS p99 MS (and the same for 1m)
//   ratio transport-envelope-1k-vs-rr VALUE   (bare p50 over transport p50)
//   ratio transport-envelope-1m-vs-rr VALUE
//   envelope-1m check MS, request encoding MS (the sender's own costs)
//   refuse-257th-inbound MS
#include "../core/transport-quic/tests/test_loop.hpp"

#include <korvane/peer_bodies/envelope.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <p2p/request_response.hpp>

#include <algorithm>
#include <cstdio>
#include <future>

namespace {

using namespace korvane;
using namespace korvane::transport_quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

uint64_t wall_ms() { return static_cast<uint64_t>(base::system_clock().now_ms()); }

struct Node {
  identity::IdentityKeyPair key = *identity::generate_secret();
  std::optional<TransportRuntime> rt;
  TrustedDevice trusted() const { return {key.public_key(), key.device_id()}; }
  TransportConfig config(std::vector<TrustedDevice> trust, Duration request_timeout = 10s) const {
    TransportConfig c;
    c.trusted_keys = std::move(trust);
    c.listen_address = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    c.identity = &key;
    c.request_timeout = request_timeout;
    return c;
  }
};

// Ciphertext bytes below 24 take one byte each in the request's array of integers, so a 1 MiB
// envelope fits the request limit.
base::Bytes envelope(const Node& from, size_t size, uint32_t n) {
  wire::EnvelopeV1 e;
  e.id = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 0x42};
  e.sender = from.key.device_id();
  e.recipient = protocol::Recipient::to_conversation({7});
  e.route_class = wire::RouteClass::async_small;
  e.content_type = wire::ContentType::mls_application;
  e.ciphertext = base::Bytes(size, 0x07);
  e.created_at_ms = wall_ms();
  e.expires_at_ms = e.created_at_ms + 3'600'000;
  return *wire::encode_envelope_from_slice(e);
}

// A kernel that acknowledges everything at once.
asio::awaitable<void> acknowledging_kernel(TransportRuntime* rt) {
  for (;;) {
    auto got = co_await rt->next_inbound();
    if (!got) co_return;
    (void)co_await got->ack.acknowledge();
  }
}

// One envelope's round trip, timed on the loop's thread as the transport's answer arrives, the way
// the bare exchange is timed in its callback: the hand-back to the bench's thread stays out of both.
asio::awaitable<double> timed_send(TransportHandle& handle, base::Bytes env, std::optional<Multiaddr> at,
                                   DeviceId to, Clock::time_point t0) {
  auto send = handle.send_envelope(std::move(env), std::move(at), wall_ms(), to);
  auto r = co_await std::move(send);
  co_return r ? ms(Clock::now() - t0) : -1;
}

struct Series {
  std::vector<double> transport, bare;
};

template <class F>
void on_loop(test::Loop& loop, F f) {
  std::promise<void> done;
  asio::post(loop.io, [&] {
    f();
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  test::Loop loop;
  Node a, b;
  auto ra = loop.run(start(loop.io, a.config({b.trusted()})));
  auto rb = loop.run(start(loop.io, b.config({a.trusted()})));
  if (!ra || !rb) {
    std::fprintf(stderr, "transport_envelope: the transports did not start\n");
    return 1;
  }
  a.rt.emplace(std::move(*ra));
  b.rt.emplace(std::move(*rb));
  asio::co_spawn(loop.io, acknowledging_kernel(&*b.rt), asio::detached);

  // The bare exchange: two hosts of the stack, the same limits, an acknowledgement-sized answer.
  std::unique_ptr<p2p::Host> ha, hb;
  std::unique_ptr<p2p::RequestResponse> rra, rrb;
  p2p::PeerId hb_id;
  on_loop(loop, [&] {
    ha = std::move(*p2p::Host::create(loop.io, *p2p::Ed25519KeyPair::generate()));
    hb = std::move(*p2p::Host::create(loop.io, *p2p::Ed25519KeyPair::generate()));
    auto id = hb->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    hb_id = hb->peer_id();
    ha->add_address(hb_id, *hb->bound_address(*id));
    p2p::RequestResponseConfig c;
    c.protocol = "/bench/envelope/1";
    c.max_request = peer_bodies::EnvelopeCodec::kMaxRequest;
    c.max_response = peer_bodies::EnvelopeCodec::kMaxResponse;
    rra = std::move(*p2p::RequestResponse::create(*ha, c));
    rrb = std::move(*p2p::RequestResponse::create(*hb, c));
    rrb->set_handler([](const p2p::PeerId&, p2p::ConnectionId, base::Bytes req, p2p::RequestResponse::Responder r) {
      auto body = peer_bodies::EnvelopeCodec::read_request(req);
      r.send(peer_bodies::EnvelopeCodec::write_response(peer_bodies::EnvelopeAck{body ? MessageId{} : MessageId{}, true}));
    });
  });

  auto bare_round = [&](const base::Bytes& body) -> double {
    std::promise<double> done;
    auto t0 = Clock::now();
    asio::post(loop.io, [&] {
      rra->request(hb_id, body, [&, t0](auto r) { done.set_value(r ? ms(Clock::now() - t0) : -1); });
    });
    return done.get_future().get();
  };
  // The first envelope carries B's address; the connection then stays up.
  auto transport_round = [&](base::Bytes env, bool hint = false) -> double {
    std::optional<Multiaddr> at;
    if (hint) at = b.rt->listen_address;
    auto t0 = Clock::now();
    return loop.run(timed_send(a.rt->handle, std::move(env), std::move(at), b.key.device_id(), t0));
  };

  uint32_t n = 0;
  bool failed = false;
  auto measure = [&](const char* name, size_t size, int rounds) {
    Series s;
    // One warm-up each, which also sets up the connections.
    (void)transport_round(envelope(a, size, ++n), true);
    base::Bytes sample = peer_bodies::EnvelopeCodec::write_request({envelope(a, size, 0)});
    (void)bare_round(sample);
    for (int i = 0; i < rounds; ++i) {
      double t = transport_round(envelope(a, size, ++n));
      double r = bare_round(sample);
      if (t < 0 || r < 0) failed = true;
      s.transport.push_back(t);
      s.bare.push_back(r);
    }
    double tp50 = percentile(s.transport, 0.5), tp99 = percentile(s.transport, 0.99);
    double rp50 = percentile(s.bare, 0.5), rp99 = percentile(s.bare, 0.99);
    std::printf("%s p50 %.3f ms p99 %.3f ms / rr p50 %.3f ms p99 %.3f ms\n", name, tp50, tp99, rp50, rp99);
    return tp50 > 0 ? rp50 / tp50 : 0.0;
  };
  double small = measure("transport-envelope-1k", 1024, 400);
  double large = measure("transport-envelope-1m", 1 << 20, 40);
  if (failed) std::fprintf(stderr, "transport_envelope: some round trips failed\n");
  // What the transport adds per 1 MiB envelope on top of the bare exchange: the sender's check
  // of the envelope and its encoding as the request, the receiver's check of the envelope.
  {
    auto env = envelope(a, 1 << 20, 0);
    std::vector<double> decode, encode;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      auto d = wire::decode_envelope(env, wall_ms(), wire::kMaxEnvelopeBytes);
      decode.push_back(ms(Clock::now() - t0));
      auto t1 = Clock::now();
      auto body = peer_bodies::EnvelopeCodec::write_request({env});
      encode.push_back(ms(Clock::now() - t1));
      if (!d || body.empty()) failed = true;
    }
    std::printf("envelope-1m check %.3f ms, request encoding %.3f ms\n", percentile(decode, 0.5), percentile(encode, 0.5));
  }
  std::printf("ratio transport-envelope-1k-vs-rr %.3f\n", small);
  std::printf("ratio transport-envelope-1m-vs-rr %.3f\n", large);

  // The 257th inbound envelope: three senders fill the receiver's queue of 256 (each connection
  // carries at most 100 exchanges at once), the receiver's kernel takes none.
  Node r, s1, s2, s3;
  auto rr_ = loop.run(start(loop.io, r.config({s1.trusted(), s2.trusted(), s3.trusted()}, 30s)));
  if (!rr_) return 1;
  r.rt.emplace(std::move(*rr_));
  for (Node* s : {&s1, &s2, &s3}) {
    // Room for a hundred envelopes queued at once on each sender's command queue.
    auto cfg = s->config({r.trusted()}, 30s);
    cfg.command_capacity = 256;
    auto started = loop.run(start(loop.io, std::move(cfg)));
    if (!started) return 1;
    s->rt.emplace(std::move(*started));
  }
  auto queued = std::make_shared<std::atomic<int>>(0);
  auto fill = [&](Node& from, int count) {
    for (int i = 0; i < count; ++i) {
      auto env = envelope(from, 64, ++n);
      asio::co_spawn(loop.io, [&from, &r, env, queued]() mutable -> asio::awaitable<void> {
        auto res = co_await from.rt->handle.send_envelope(std::move(env), r.rt->listen_address, wall_ms(), r.key.device_id());
        ++*queued;
      }, asio::detached);
    }
  };
  fill(s1, 100);
  fill(s2, 100);
  fill(s3, 56);
  // On loopback the 256 arrive well within a few seconds; none is answered while they wait.
  std::this_thread::sleep_for(3s);
  if (queued->load() != 0) {
    std::fprintf(stderr, "transport_envelope: held envelopes were answered\n");
    return 1;
  }
  auto t0 = Clock::now();
  auto refused = loop.run(s3.rt->handle.send_envelope(envelope(s3, 64, ++n), r.rt->listen_address, wall_ms(),
                                                      r.key.device_id()));
  double refuse_ms = ms(Clock::now() - t0);
  if (refused || refused.error() != TransportError::Busy) {
    std::fprintf(stderr, "transport_envelope: the 257th envelope was not refused as busy\n");
    return 1;
  }
  std::printf("refuse-257th-inbound %.3f ms\n", refuse_ms);

  for (Node* x : {&a, &b, &r, &s1, &s2, &s3}) loop.run(x->rt->wait_stopped());
  on_loop(loop, [&] {
    rrb.reset();
    rra.reset();
    hb.reset();
    ha.reset();
  });
  return failed ? 1 : 0;
}
