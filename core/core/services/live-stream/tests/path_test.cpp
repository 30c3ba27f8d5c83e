// Which path a resumed live stream may carry its session on.
#include <korvane/live_stream/transport_links.hpp>

#include <gtest/gtest.h>

namespace korvane::live_stream {
namespace {

using transport_quic::PathKind;

TEST(ResumedPath, LocalNetworkAlwaysTailnetAndDirectUnlessLocalOnlyNeverRelayOrUnlisted) {
  struct Case {
    uint8_t kind;
    bool local_only;
    bool allowed;
  };
  const Case cases[] = {
      {uint8_t(PathKind::LocalNetwork), false, true}, {uint8_t(PathKind::LocalNetwork), true, true},
      {uint8_t(PathKind::Tailnet), false, true},      {uint8_t(PathKind::Tailnet), true, false},
      {uint8_t(PathKind::Direct), false, true},       {uint8_t(PathKind::Direct), true, false},
      {uint8_t(PathKind::Relayed), false, false},     {uint8_t(PathKind::Relayed), true, false},
      // peer_path_kind's answer for a peer the transport does not list, or no answer at all.
      {4, false, false},                              {4, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resumed_path_allows(c.kind, c.local_only), c.allowed) << int(c.kind) << " local_only=" << c.local_only;
}

}  // namespace
}  // namespace korvane::live_stream
