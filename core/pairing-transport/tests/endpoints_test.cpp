/*
 * Exercises endpoint parsing, candidate choice and the dialling settings through the public
 * functions. Parsing and choice are checked against fixed tables, while the result for the real
 * machine is only checked for properties that hold on any network setup. The allow-list and the
 * hook are process-wide, so their test relies on starting with neither set and clears both again.
 */
#include <korvane/pairing-transport/endpoints.hpp>

#include <gtest/gtest.h>

namespace {

using namespace korvane::pairing_transport;

TEST(PairingEndpoints, AcceptsCanonicalListsInTextOrder) {
  // Text order, not numeric order: "10.0.0.10" sorts before "10.0.0.9".
  std::vector<std::string> list = {"tcp4://10.0.0.10:1", "tcp4://10.0.0.9:1", "tcp4://192.168.1.20:45900",
                                   "tcp4://255.255.255.254:65535"};
  auto eps = parse_endpoints(list).value();
  ASSERT_EQ(eps.size(), 4u);
  EXPECT_EQ(eps[2].address, (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(eps[2].port, 45900);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(eps[i].fmt(), list[i]);
}

TEST(PairingEndpoints, RefusedLists) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"tcp4://10.0.0.1:1", "tcp4://10.0.0.2:1", "tcp4://10.0.0.3:1", "tcp4://10.0.0.4:1", "tcp4://10.0.0.5:1"},
      {"tcp4://10.0.0.1:5", "tcp4://10.0.0.1:5"},
      {"tcp4://10.0.0.9:1", "tcp4://10.0.0.10:1"},
      {"tcp4://010.0.0.1:5"},
      {"tcp4://10.0.0.1:05"},
      {"tcp4://10.0.0.1:0"},
      {"tcp4://127.0.0.1:5"},
      {"tcp4://169.254.1.1:5"},
      {"tcp4://224.0.0.1:5"},
      {"tcp4://239.255.255.255:5"},
      {"tcp4://0.0.0.0:5"},
      {"tcp4://255.255.255.255:5"},
      {"tcp6://[::1]:5"},
      {"tcp4://10.0.0.1:5/"},
      {"tcp4://10.0.0.1:65536"},
      {"tcp4://10.0.0.256:5"},
      {"tcp4://10.0.0:5"},
      {"tcp4://10.0.0.1.2:5"},
      {"tcp4://10.0.0.1"},
      {"TCP4://10.0.0.1:5"},
      {"tcp4://10.0.0.1:+5"},
      {"tcp4:// 10.0.0.1:5"},
      {"tcp4://10.0.0.1:5", ""},
  };
  for (const auto& list : refused) {
    // Joins the texts so that a failure message shows which list was wrongly handled.
    std::string shown;
    for (const auto& t : list) shown += t + " ";
    EXPECT_EQ(parse_endpoints(list).error(), EndpointFailure::ListRefused) << shown;
  }
}

using Addr = std::array<uint8_t, 4>;

std::vector<std::string> texts(const std::vector<PairingEndpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.fmt());
  return out;
}

TEST(PairingEndpoints, CandidateChoice) {
  const std::vector<Addr> six = {{192, 168, 1, 5}, {10, 0, 0, 9}, {10, 0, 0, 10}, {172, 16, 0, 1},
                                 {192, 168, 1, 40}, {10, 1, 0, 1}};
  // The primary address is kept with the three lowest others in text order.
  EXPECT_EQ(texts(choose_candidates(six, Addr{192, 168, 1, 40}, 7000)),
            (std::vector<std::string>{"tcp4://10.0.0.10:7000", "tcp4://10.0.0.9:7000", "tcp4://10.1.0.1:7000",
                                      "tcp4://192.168.1.40:7000"}));
  // A primary address that is not among them, or none: the first four in text order.
  const std::vector<std::string> first_four = {"tcp4://10.0.0.10:7000", "tcp4://10.0.0.9:7000",
                                               "tcp4://10.1.0.1:7000", "tcp4://172.16.0.1:7000"};
  EXPECT_EQ(texts(choose_candidates(six, Addr{10, 9, 9, 9}, 7000)), first_four);
  EXPECT_EQ(texts(choose_candidates(six, std::nullopt, 7000)), first_four);
  // Unusable addresses and duplicates drop out; loopback alone gives nothing; so does port 0.
  EXPECT_EQ(texts(choose_candidates({{127, 0, 0, 1}, {169, 254, 3, 3}, {10, 0, 0, 1}, {10, 0, 0, 1}}, std::nullopt, 9)),
            (std::vector<std::string>{"tcp4://10.0.0.1:9"}));
  // A loopback primary does not bring back the address that the filter removed.
  EXPECT_TRUE(choose_candidates({{127, 0, 0, 1}}, Addr{127, 0, 0, 1}, 9).empty());
  EXPECT_TRUE(choose_candidates(six, Addr{192, 168, 1, 40}, 0).empty());
}

TEST(PairingEndpoints, LocalCandidatesAreUsableAndParse) {
  auto eps = local_candidates(45900).value();
  EXPECT_LE(eps.size(), 4u);
  // A machine without a usable interface gives an empty list, which is a valid choice but one that
  // parse_endpoints refuses.
  if (!eps.empty()) {
    EXPECT_TRUE(parse_endpoints(texts(eps)).has_value());
  }
}

TEST(PairingEndpoints, AllowListAndSocketHook) {
  // Nothing is allowed and every socket is declined until a list and a hook are set.
  EXPECT_FALSE(address_allowed({10, 77, 0, 1}));
  // No hook is installed, so the descriptor is never used and -1 will do.
  EXPECT_EQ(apply_socket_hook(-1), HookAnswer::declined);

  set_address_allow_list({{{10, 77, 0, 0}, 24}, {{192, 168, 1, 7}, 32}, {{172, 16, 0, 0}, 12}});
  struct Case {
    Addr address;
    bool allowed;
  };
  const Case cases[] = {
      {{10, 77, 0, 1}, true},   {{10, 77, 0, 255}, true}, {{10, 77, 1, 1}, false}, {{192, 168, 1, 7}, true},
      {{192, 168, 1, 8}, false}, {{172, 31, 9, 9}, true},  {{172, 32, 0, 0}, false}, {{0, 0, 0, 0}, false},
  };
  // The port of 1 only serves to print the address in a failure message.
  for (const auto& c : cases) EXPECT_EQ(address_allowed(c.address), c.allowed) << PairingEndpoint{c.address, 1}.fmt();
  // A prefix of 0 takes in every address.
  set_address_allow_list({{{1, 2, 3, 4}, 0}});
  EXPECT_TRUE(address_allowed({203, 0, 113, 9}));
  set_address_allow_list({});
  EXPECT_FALSE(address_allowed({203, 0, 113, 9}));

  std::vector<int> seen;
  // The hook holds a reference to the local vector seen, so it has to be removed before this test
  // returns.
  install_socket_hook([&](int fd) {
    seen.push_back(fd);
    return fd == 7 ? HookAnswer::prepared : HookAnswer::declined;
  });
  EXPECT_EQ(apply_socket_hook(7), HookAnswer::prepared);
  EXPECT_EQ(apply_socket_hook(8), HookAnswer::declined);
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
  // A null hook becomes an empty function, which apply_socket_hook answers with declined instead
  // of calling it.
  install_socket_hook(nullptr);
  EXPECT_EQ(apply_socket_hook(7), HookAnswer::declined);
}

}  // namespace
