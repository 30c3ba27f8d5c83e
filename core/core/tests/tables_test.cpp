// The runtime's fixed tables: command routes, service routes, lane names and error conversions.
#include <korvane/core/conversions.hpp>
#include <korvane/core/routes.hpp>
#include <korvane/core/service_types.hpp>

#include <gtest/gtest.h>

#include <set>

namespace korvane {
namespace {

using router::RouteId;
using supervisor::ServiceKind;

TEST(RouteTable, EveryCommandIndexGoesToItsRouteOrStaysWithTheKernel) {
  struct Row {
    RouteId route;
    std::vector<std::pair<int, int>> ranges;  // inclusive
  };
  const std::vector<Row> rows = {
      {0, {{3, 6}, {19, 19}}},  {1, {{85, 85}, {93, 94}}},  {2, {{7, 7}}},
      {3, {{8, 10}}},           {4, {{11, 18}}},            {5, {{86, 89}, {91, 92}}},
      {6, {{90, 90}, {95, 100}}}, {7, {{28, 35}}},          {8, {{36, 42}}},
      {9, {{43, 49}}},          {10, {{50, 57}}},           {11, {{58, 58}, {75, 79}}},
      {12, {{59, 63}}},         {13, {{64, 65}}},           {14, {{66, 74}}},
  };
  std::map<int, RouteId> expected;
  for (const auto& row : rows)
    for (auto [lo, hi] : row.ranges)
      for (int i = lo; i <= hi; ++i) ASSERT_TRUE(expected.emplace(i, row.route).second) << i;
  int kernel_owned = 0;
  for (int i = 0; i <= 103; ++i) {
    auto r = router::command_route(static_cast<uint8_t>(i));
    auto it = expected.find(i);
    if (it == expected.end()) {
      EXPECT_FALSE(r.has_value()) << "command " << i;
      ++kernel_owned;
    } else {
      ASSERT_TRUE(r.has_value()) << "command " << i;
      EXPECT_EQ(*r, it->second) << "command " << i;
    }
  }
  // initialize 0 and shutdown 103 are among the commands the kernel keeps.
  EXPECT_FALSE(router::command_route(0));
  EXPECT_FALSE(router::command_route(103));
  EXPECT_EQ(kernel_owned, 19);
}

TEST(RouteTable, ServiceKindsNamesAndRoutes) {
  const std::vector<std::tuple<ServiceKind, const char*, RouteId>> rows = {
      {ServiceKind::messaging, "messaging", 1}, {ServiceKind::clipboard, "clipboard", 3},
      {ServiceKind::presence, "presence", 4},   {ServiceKind::transfer, "transfer", 6},
      {ServiceKind::groups, "groups", 5},       {ServiceKind::pairing, "pairing", 0},
      {ServiceKind::speaker, "speaker", 7},     {ServiceKind::webcam, "webcam", 8},
      {ServiceKind::microphone, "microphone", 9}, {ServiceKind::mirror, "mirror", 10},
      {ServiceKind::hotspot, "hotspot", 11},    {ServiceKind::unlock, "unlock", 12},
      {ServiceKind::lock, "lock", 13},          {ServiceKind::coding_sessions, "coding_sessions", 14},
  };
  ASSERT_EQ(rows.size(), static_cast<size_t>(supervisor::service_kind_count));
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [kind, name, route] = rows[i];
    EXPECT_EQ(static_cast<size_t>(kind), i);
    EXPECT_EQ(supervisor::service_kind_name(kind), name);
    EXPECT_EQ(router::service_route(kind), route) << name;
  }
  // The snapshot lists every kind once, presence and pairing last.
  std::set<ServiceKind> seen(router::snapshot_order.begin(), router::snapshot_order.end());
  EXPECT_EQ(seen.size(), 14u);
  EXPECT_EQ(router::snapshot_order[12], ServiceKind::presence);
  EXPECT_EQ(router::snapshot_order[13], ServiceKind::pairing);
  EXPECT_EQ(router::snapshot_order[0], ServiceKind::messaging);
  EXPECT_EQ(router::snapshot_order[2], ServiceKind::transfer);
}

TEST(LaneNames, CodesAndTransferKinds) {
  const std::vector<std::tuple<int, int, std::optional<std::string_view>>> rows = {
      {0, 0, std::nullopt}, {1, 0, std::nullopt}, {2, 0, std::nullopt}, {3, 0, std::nullopt},
      {4, 0, "group.history_request"}, {5, 0, std::nullopt}, {6, 0, std::nullopt},
      {7, 0, "transfer.offer"}, {7, 1, "transfer.chunk_request"}, {7, 2, "transfer.frame"},
      {7, 3, "transfer.control"}, {7, 4, std::nullopt},
      {8, 0, "speaker.step"}, {9, 0, "webcam.step"}, {10, 0, "microphone.step"}, {11, 0, "mirror.step"},
      {12, 0, "unlock.step"}, {13, 0, "hotspot.step"}, {14, 0, "lock.step"}, {15, 0, "coding.step"},
      {16, 0, std::nullopt},
  };
  for (auto [lane, kind, name] : rows)
    EXPECT_EQ(router::lane_name(static_cast<uint8_t>(lane), static_cast<uint8_t>(kind)), name) << lane << "/" << kind;
  // Commands and notifications have no lane.
  EXPECT_FALSE(router::lane_name(router::ServiceInbox{core::CoreCommand{core::cmd::PostClipboard{}}}));
  EXPECT_FALSE(router::lane_name(router::ServiceInbox{router::Notification{2, base::Bytes{1}}}));
  router::PeerMessage p;
  p.lane = 11;
  EXPECT_EQ(router::lane_name(router::ServiceInbox{p}), "mirror.step");
}

TEST(ErrorConversions, StorageKindsAndTransportErrors) {
  using C = core::CoreErrorCode;
  const C storage[12] = {C::backpressure,  C::timeout,       C::not_initialized, C::internal,
                         C::storage,       C::backpressure,  C::vault_unavailable, C::invalid_input,
                         C::invalid_input, C::invalid_input, C::invalid_input,   C::internal};
  for (uint8_t k = 0; k < 12; ++k) EXPECT_EQ(shared::core_error(storage_owner::StorageFailure{k}), storage[k]) << +k;
  using T = transport::TransportError;
  const std::vector<std::pair<T, C>> transport = {
      {T::Config, C::internal},      {T::UnknownPeer, C::invalid_input}, {T::InvalidEnvelope, C::invalid_input},
      {T::Busy, C::backpressure},    {T::Stopped, C::not_initialized},  {T::Failed, C::internal},
      {T::SecuritySetup, C::internal}, {T::ListenFailed, C::internal},  {T::TimedOut, C::timeout},
      {T::Unsupported, C::internal},
  };
  for (auto [t, c] : transport) EXPECT_EQ(shared::core_error(t), c) << static_cast<int>(t);
}

TEST(StatusViews, CodesMapToNamedStates) {
  using S = supervisor::ServiceStatus;
  using V = supervisor::StatusView::State;
  const std::vector<std::tuple<S, V, uint32_t, const char*>> rows = {
      {S::of(S::running, 9), V::running, 0, "running"},
      {S::of(S::restarting, 3), V::restarting, 3, "restarting"},
      {S::of(S::failed), V::failed, 0, "failed"},
      {S::of(S::disabled), V::disabled, 0, "disabled"},
      {S::of(S::stopped), V::stopped, 0, "stopped"},
  };
  for (auto [status, state, attempt, name] : rows) {
    auto v = supervisor::status_view(status);
    EXPECT_EQ(v.state, state);
    EXPECT_EQ(v.attempt, attempt);
    EXPECT_EQ(supervisor::status_name(v.state), name);
  }
  EXPECT_EQ(supervisor::status_name(V::unavailable), "unavailable");
}

}  // namespace
}  // namespace korvane
