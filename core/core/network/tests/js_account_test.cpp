// The bookkeeping through the real transport against the js stand-in of the account service
// (tests/peers/account/service.mjs, a js-libp2p relay answering "/korvane/account/1"): the status
// stored with its clock offset while a far-future server time leaves the clock floor alone, the
// version reported once per run, the account's devices listed and removed with every outcome,
// and the sign-out of a wipe cut after 4 s when the server keeps silent.
#include "js_service.hpp"

namespace korvane::network::testing {
namespace {

using namespace std::chrono_literals;
using R = AccountRefusalReason;

TEST_F(JsService, StatusStoredWithItsOffsetAndTheFloorLeftAsItWas) {
  set_app_version("4.5.6");
  Device phone = make_device("phone");
  trusted.devices = {phone};
  auto own = *peer_text(key.public_key());
  int64_t far = wall_now() + int64_t(3650 * kDay);
  json status = {{"linked", true}, {"email", "me@example.org"}, {"role", "user"}, {"devices", 2},
                 {"account_id", "acc-7"}, {"server_time_ms", far}, {"verified_for_ms", kDay},
                 {"members", json::array({{{"peer", own}, {"platform", "linux"}, {"verified_for_ms", kDay}},
                                          {{"peer", phone.peer()}, {"platform", "android"}, {"verified_for_ms", kDay}}})}};
  start({{"status", status}});
  ASSERT_TRUE(connected());
  sign_in();

  loop.run(sync_account(shared, ctx));
  auto members = loop.run(load_members(ctx));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->account_id, "acc-7");
  ASSERT_EQ(members->members.size(), 2u);
  EXPECT_EQ(members->members[1], (NetworkMember{phone.peer(), "android", members->fetched_at_ms + kDay}));
  auto server = loop.run(server_time_ms(ctx));
  ASSERT_TRUE(server);
  EXPECT_NEAR(double(*server), double(far), 5000.0);
  ASSERT_FALSE(events.got.views.empty());
  EXPECT_EQ(events.got.views.back().email, "me@example.org");
  EXPECT_TRUE(events.got.views.back().paused.empty());

  // A second status in the same run of the program reports no version.
  shared.refresh_needed = true;
  loop.run(sync_account(shared, ctx));
  EXPECT_EQ(account_ops("status"), 2u);
  EXPECT_EQ(account_ops("report_version"), 1u);
  EXPECT_NE(service->find_event("account", [](const json& e) {
    return e["request"] == json{{"op", "report_version"}, {"app_version", "4.5.6"}};
  }), nullptr);
  EXPECT_EQ(store->floor(), floor);
}

TEST_F(JsService, DevicesListedAndRemoved) {
  Device phone = make_device("phone");
  Device tablet = make_device("tablet");
  Device refused = make_device("refused");
  trusted.devices = {phone, tablet, refused};
  json devices = json::array({{{"peer", phone.peer()}, {"platform", "android"}, {"linked_at_ms", 5}, {"this_device", false}},
                              {{"peer", "12D3KooWNotPairedHere"}, {"platform", "windows"}, {"linked_at_ms", 6}, {"this_device", false}}});
  start({{"devices", devices}, {"remove_errors", {{refused.peer(), "suspended"}}}});
  ASSERT_TRUE(connected());
  sign_in();

  loop.run(list_account_devices(ctx));
  ASSERT_EQ(events.got.device_lists.size(), 1u);
  EXPECT_EQ(events.got.device_lists[0],
            (std::vector<AccountDeviceView>{
                {phone.peer(), core::AccountDevicePlatform::android, 5, false, core::PairedDevice{phone.id(), "phone"}},
                {"12D3KooWNotPairedHere", core::AccountDevicePlatform::windows, 6, false, std::nullopt}}));

  bool circle = true;
  std::vector<DeviceId> forgotten;
  DeviceCommandHooks hooks;
  hooks.circle_removal_on = [&] { return circle; };
  hooks.forget_device = [&](DeviceId d) -> asio::awaitable<std::optional<std::string>> {
    forgotten.push_back(d);
    co_return std::nullopt;
  };

  // done (listed) and not_found (unknown to the server) both forget the device.
  loop.run(remove_account_device(ctx, hooks, phone.id()));
  loop.run(remove_account_device(ctx, hooks, tablet.id()));
  EXPECT_EQ(forgotten, (std::vector<DeviceId>{phone.id(), tablet.id()}));
  EXPECT_TRUE(events.got.refusals.empty());
  // refused: the device stays.
  loop.run(remove_account_device(ctx, hooks, refused.id()));
  EXPECT_EQ(events.got.refusals, std::vector<R>{R::suspended});
  EXPECT_EQ(forgotten.size(), 2u);
  EXPECT_TRUE(loop.run(storage_owner::load_circle_introductions(store->owner()))->removed_peers.empty());

  // unreachable: the service is gone.
  (void)service->call({{"cmd", "stop"}});
  service.reset();
  circle = false;
  loop.run(remove_account_device(ctx, hooks, phone.id()));
  EXPECT_EQ(events.got.refusals, (std::vector<R>{R::suspended, R::unreachable}));
  EXPECT_EQ(forgotten.size(), 2u);
  circle = true;
  loop.run(remove_account_device(ctx, hooks, phone.id()));
  EXPECT_EQ(events.got.refusals.size(), 2u);
  EXPECT_EQ(forgotten.size(), 3u);
  EXPECT_EQ(loop.run(storage_owner::load_circle_introductions(store->owner()))->removed_peers,
            std::vector<std::string>{phone.peer()});
}

TEST_F(JsService, SignOutCutAfterFourSeconds) {
  start({{"silent", json::array({"sign_out"})}});
  ASSERT_TRUE(connected());
  auto t0 = std::chrono::steady_clock::now();
  loop.run(sign_out_best_effort(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "not signed in: nothing is sent";
  sign_in();
  t0 = std::chrono::steady_clock::now();
  loop.run(sign_out_best_effort(ctx));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(service->wait_event("account", [](const json& e) { return e["request"]["op"] == "sign_out"; }));
}

}  // namespace
}  // namespace korvane::network::testing
