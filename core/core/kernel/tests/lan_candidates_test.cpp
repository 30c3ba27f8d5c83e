// LAN candidates: the multiaddress form and the hand-over to the transport's command queue.
#include <korvane/kernel/lan_candidates.hpp>

#include <korvane/transport_quic/transport.hpp>

#include <gtest/gtest.h>

namespace korvane::kernel {
namespace {

using transport_quic::TransportCommand;

// Six inputs give four addresses in their original order: "bogus" and the address without a port
// are left out without spoiling the rest, and the scope "%3" is cut from the link-local address.
TEST(LanCandidates, MultiaddressForm) {
  const std::vector<std::string> in = {"192.168.1.4:45817", "[fe80::1%3]:5000", "[2001:db8::7]:443", "bogus",
                                       "10.0.0.1", "10.0.0.2:1"};
  EXPECT_EQ(lan_candidate_addresses(in),
            (std::vector<std::string>{"/ip4/192.168.1.4/udp/45817/quic-v1", "/ip6/fe80::1/udp/5000/quic-v1",
                                      "/ip6/2001:db8::7/udp/443/quic-v1", "/ip4/10.0.0.2/udp/1/quic-v1"}));
}

// Holds the far ends of the channels next to the transport handle, so they stay open as long as
// the handle is used and the test can read the queued commands from rx.
struct Handle {
  async::mpsc::Receiver<TransportCommand> rx;
  async::watch::Sender<uint64_t> a, b, c;
  std::optional<transport_quic::TransportHandle> handle;
};
Handle handle(size_t capacity) {
  auto [tx, rx] = async::mpsc::channel<TransportCommand>(capacity);
  auto [a, ar] = async::watch::channel<uint64_t>(0);
  auto [b, br] = async::watch::channel<uint64_t>(0);
  auto [c, cr] = async::watch::channel<uint64_t>(0);
  // The handle starts empty and is filled in the next step with the opposite ends of the same
  // channels.
  Handle h{std::move(rx), std::move(a), std::move(b), std::move(c), std::nullopt};
  h.handle.emplace(transport_quic::TransportHandle{std::move(ar), std::move(br), std::move(cr), std::move(tx),
                                                   std::chrono::milliseconds(200)});
  return h;
}

TEST(LanCandidates, HandedToTheTransportOnlyWithTheSwitchOn) {
  protocol::DeviceId peer{};
  peer.fill(5);
  // Room for one command, so the first accepted call fills the queue and the next meets a full
  // one.
  auto h = handle(1);
  set_lan_candidates(&*h.handle, false, peer, {"192.168.1.4:45817"});
  // A null handle, as when there is no transport, must be ignored even with the switch on.
  set_lan_candidates(nullptr, true, peer, {"192.168.1.4:45817"});
  EXPECT_FALSE(h.rx.try_recv());
  set_lan_candidates(&*h.handle, true, peer, {"192.168.1.4:45817", "[fe80::1]:9"});
  set_lan_candidates(&*h.handle, true, peer, {"192.168.1.5:1"});  // queue full: dropped
  auto got = h.rx.try_recv();
  ASSERT_TRUE(got);
  // Pins the command's position among the alternatives as well as its type, so reordering them
  // fails here. Being an assertion, it also ends the test before std::get could throw on another
  // command.
  ASSERT_EQ(got->index(), 7u);
  const auto& set = std::get<transport_quic::command::SetDeviceAddresses>(*got);
  EXPECT_EQ(set.device, peer);
  ASSERT_EQ(set.addresses.size(), 2u);
  EXPECT_EQ(set.addresses[0].to_string(), "/ip4/192.168.1.4/udp/45817/quic-v1");
  EXPECT_EQ(set.addresses[1].to_string(), "/ip6/fe80::1/udp/9/quic-v1");
  // Both addresses came in one command, and the dropped call was not kept for later.
  EXPECT_FALSE(h.rx.try_recv());
}

}  // namespace
}  // namespace korvane::kernel
