// The overlay address read from the machine's real interfaces, inside a network namespace that
// the wrapper script prepared.
#include <korvane/core/service_helpers.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane {
namespace {

TEST(OverlayAddress, FoundAmongTheInterfacesOfTheNamespace) {
  if (!std::getenv("KORVANE_OVERLAY_NETNS")) GTEST_SKIP() << "no network namespace available";
  auto a = service::overlay_address();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, asio::ip::make_address("100.101.102.103"));  // IPv4 first; eth9 does not qualify
}

}  // namespace
}  // namespace korvane
