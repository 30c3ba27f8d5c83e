// Live and join streams between our transports on loopback.
#include "test_loop.hpp"

#include <korvane/transport_quic/live.hpp>

#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;

struct Node {
  identity::IdentityKeyPair key = *identity::generate_secret();
  TrustedDevice trusted() const { return {key.public_key(), key.device_id()}; }
  PeerId peer() const { return *peer_id_from_identity_key(key.public_key()); }
  std::optional<TransportRuntime> rt;
  TransportHandle& h() { return rt->handle; }
};

class Live : public ::testing::Test {
 protected:
  void start_node(Node& n, std::vector<TrustedDevice> trust) {
    TransportConfig c;
    c.trusted_keys = std::move(trust);
    c.listen_address = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    c.identity = &n.key;
    c.request_timeout = 3s;
    auto r = loop.run(start(loop.io, std::move(c)));
    ASSERT_TRUE(r) << error_text(r.error());
    n.rt.emplace(std::move(*r));
  }
  void SetUp() override {
    start_node(a, {b.trusted()});
    start_node(b, {a.trusted()});
    start_node(c, {b.trusted()});
    // A and C learn where B listens.
    ASSERT_TRUE(loop.run(a.h().ensure_connected(b.key.device_id(), b.rt->listen_address)));
    ASSERT_TRUE(loop.run(c.h().ensure_connected(b.key.device_id(), b.rt->listen_address)));
  }
  void TearDown() override {
    for (Node* n : {&a, &b, &c})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }
  template <class T>
  std::shared_ptr<transport_quic::test::Handoff<T>> spawn(asio::awaitable<T> aw) {
    auto out = std::make_shared<transport_quic::test::Handoff<T>>();
    asio::co_spawn(loop.io, fill(std::move(aw), out), asio::detached);
    return out;
  }
  template <class T>
  static asio::awaitable<void> fill(asio::awaitable<T> aw, std::shared_ptr<transport_quic::test::Handoff<T>> out) {
    *out = co_await std::move(aw);
  }
  // How a stream ends for the side that reads it.
  std::shared_ptr<transport_quic::test::Handoff<p2p::Result<void>>> end_of(const p2p::StreamPtr& s) {
    auto out = std::make_shared<transport_quic::test::Handoff<p2p::Result<void>>>();
    asio::post(loop.io, [s, out] {
      s->set_reader([](base::ByteView) {}, [out](p2p::Result<void> r) { *out = std::move(r); });
    });
    return out;
  }
  template <class T>
  bool wait_for(const std::shared_ptr<transport_quic::test::Handoff<T>>& v, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!v->has_value() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return v->has_value();
  }

  test::Loop loop;
  Node a, b, c;
};

TEST_F(Live, StreamsAreAttributedAndUntrustedOpenersClosed) {
  auto listener = listen_live(b.h(), std::string(kTermProtocol));
  ASSERT_TRUE(listener);

  // C is not one of B's devices (the gate lets it on as an account member): its stream is closed.
  ASSERT_TRUE(b.h().update_network_paths({c.peer()}));
  // The list is a queued command: asking after it waits until B's gate admits C.
  ASSERT_TRUE(*loop.run(b.h().is_member_peer(c.peer())));
  auto from_c = loop.run(open_live(c.h(), std::string(kTermProtocol), b.key.device_id()));
  ASSERT_TRUE(from_c) << error_text(from_c.error());
  auto c_end = end_of(*from_c);
  // B accepts only now: its close of C's stream, were it already accepting, could leave before
  // its answer to C's proposal (a reset drops what is still unsent), and C's open would fail.
  auto accepted = spawn(accept_live(*listener));
  auto from_a = loop.run(open_live(a.h(), std::string(kTermProtocol), b.key.device_id()));
  ASSERT_TRUE(from_a) << error_text(from_a.error());
  ASSERT_TRUE(wait_for(accepted));
  ASSERT_TRUE(accepted->value().has_value());
  EXPECT_EQ((*accepted)->value().device, a.key.device_id());
  EXPECT_EQ((*accepted)->value().stream->protocol(), kTermProtocol);
  ASSERT_TRUE(wait_for(c_end));
  EXPECT_FALSE(c_end->value()) << "C's stream ended cleanly rather than being closed by B";

  // Unknown device and a protocol nobody serves.
  EXPECT_EQ(loop.run(open_live(a.h(), std::string(kTermProtocol), c.key.device_id())).error(),
            TransportError::UnknownPeer);
  EXPECT_EQ(loop.run(open_live(a.h(), std::string(kScreenProtocol), b.key.device_id())).error(),
            TransportError::Failed);
}

TEST_F(Live, ANewRegistrationTakesTheProtocolOver) {
  auto first = listen_live(b.h(), std::string(kScreenProtocol));
  ASSERT_TRUE(first);
  auto first_accept = spawn(accept_live(*first));
  auto second = listen_live(b.h(), std::string(kScreenProtocol));
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_for(first_accept));
  EXPECT_FALSE(first_accept->value().has_value());  // the old listener has ended

  auto second_accept = spawn(accept_live(*second));
  ASSERT_TRUE(loop.run(open_live(a.h(), std::string(kScreenProtocol), b.key.device_id())));
  ASSERT_TRUE(wait_for(second_accept));
  ASSERT_TRUE(second_accept->value().has_value());
  EXPECT_EQ((*second_accept)->value().device, a.key.device_id());

  // After the transport stops, accepting ends.
  auto ended = spawn(accept_live(*second));
  loop.run(b.rt->wait_stopped());
  b.rt.reset();
  ASSERT_TRUE(wait_for(ended));
  EXPECT_FALSE(ended->value().has_value());
}

TEST_F(Live, JoinStreamsAdmitAccountMembersNotYetTrusted) {
  auto listener = listen_pairing(b.h());
  ASSERT_TRUE(listener);
  ASSERT_TRUE(b.h().update_network_paths({c.peer()}));
  ASSERT_TRUE(*loop.run(b.h().is_member_peer(c.peer())));
  auto accepted = spawn(accept_join_stream(*listener));
  auto opened = loop.run(open_join_stream(c.h(), b.peer()));
  ASSERT_TRUE(opened) << error_text(opened.error());
  ASSERT_TRUE(wait_for(accepted));
  ASSERT_TRUE(accepted->value().has_value());
  const JoinStream& j = *accepted->value();
  EXPECT_EQ(j.peer, c.peer());
  EXPECT_EQ(j.public_key, p2p::PublicKey::ed25519(c.key.public_key()).encode());
  auto ids = peer_id_from_encoded_key(j.peer);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->second, c.key.device_id());
}

}  // namespace
}  // namespace korvane::transport_quic
