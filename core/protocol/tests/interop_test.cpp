// Device identifier texts against an independent Bech32m implementation (@scure/base on Node).
#include <korvane/protocol/device_id.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace korvane::protocol {
namespace {

TEST(DeviceIdInterop, RandomIdentifiersBothWays) {
  std::mt19937_64 rng(std::random_device{}());
  std::string ours;
  for (int n = 0; n < 2000; ++n) {
    DeviceId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    id[0] = 0x12;
    id[1] = 0x20;
    ours += base::hex_encode(id) + " " + device_id_text(id) + "\n";
  }
  std::string in = test::temp_path("ids"), out = test::temp_path("theirs");
  test::write_file(in, base::Bytes(ours.begin(), ours.end()));
  std::string cmd = std::string("cd " KORVANE_PEERS_DIR " && " KORVANE_NODE " protocol/device_id.mjs ") + in +
                    " 2000 > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "@scure/base disagreed with our texts (run npm ci in tests/peers)";
  base::Bytes theirs = test::read_file(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::istringstream lines(std::string(theirs.begin(), theirs.end()));
  std::string hex, text;
  int count = 0;
  while (lines >> hex >> text) {
    auto parsed = parse_device_id(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(base::hex_encode(*parsed), hex);
    EXPECT_EQ(device_id_text(*parsed), text);
    ++count;
  }
  EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace korvane::protocol
