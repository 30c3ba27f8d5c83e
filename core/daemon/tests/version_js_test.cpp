// The version korvaned records when it starts, as the account bookkeeping of a signed-in device
// reports it to the js stand-in of the account service (tests/peers/account/service.mjs): once per
// run of the program, and not again on the next refresh. The program's default relay is a setting
// of the build, so the bookkeeping's transport is pointed at the stand-in by the test.
#include "../../core/network/tests/js_service.hpp"

#include <korvane/daemon/daemon.hpp>

#include <cstdlib>
#include <map>

namespace korvane::network::testing {
namespace {

// The program's entry without a runtime folder: it records its version, then stops at once.
int run_daemon_without_folders() {
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name);
  }
  int status = daemon::main();
  for (const auto& [name, v] : saved)
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
  return status;
}

TEST_F(JsService, TheVersionTheDaemonRecordsIsReportedOncePerRun) {
  EXPECT_EQ(app_version(), std::nullopt);
  EXPECT_EQ(run_daemon_without_folders(), 1);
  EXPECT_EQ(app_version(), std::optional<std::string>("0.5.9"));

  start(json::object());
  ASSERT_TRUE(connected());
  sign_in();
  loop.run(sync_account(shared, ctx));
  shared.refresh_needed = true;
  loop.run(sync_account(shared, ctx));
  EXPECT_EQ(account_ops("status"), 2u);
  EXPECT_EQ(account_ops("report_version"), 1u);
  EXPECT_NE(service->find_event("account", [](const json& e) {
    return e["request"] == json{{"op", "report_version"}, {"app_version", "0.5.9"}};
  }), nullptr);
}

}  // namespace
}  // namespace korvane::network::testing
