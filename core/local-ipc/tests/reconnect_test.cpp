// The back-off between connection attempts, and the kept connection against a scripted daemon
// that answers as a daemon still starting, closes that connection when it turns ready and then
// serves in full on the next.
#include <korvane/local_ipc/reconnect.hpp>

#include "scripted_server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::local_ipc;
using namespace std::chrono_literals;
using ipc_test::Peer;
using ipc_test::Runtime;
using ipc_test::Server;
using Ms = std::chrono::milliseconds;

base::Bytes text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(Backoff, WaitsGrowToTheCapAndALivedConnectionStartsThemOver) {
  struct Step {
    const char* what;
    std::optional<Ms> lived;  // none: a failed attempt; else a connection that closed after this long
    Ms wait;
  };
  const Step steps[] = {
      {"first failure", std::nullopt, 250ms},
      {"second failure", std::nullopt, 500ms},
      {"a connection closed at once counts as a failure", 0ms, 1000ms},
      {"so does one that lived less than the cap", 4999ms, 2000ms},
      {"failure", std::nullopt, 4000ms},
      {"the cap", std::nullopt, 5000ms},
      {"still the cap", std::nullopt, 5000ms},
      {"a connection that lived the cap: at once", 5000ms, 0ms},
      {"and the waits start over", std::nullopt, 250ms},
      {"a short-lived one then grows them again", 10ms, 500ms},
      {"a long-lived one starts them over again", 1h, 0ms},
  };
  Backoff backoff(250ms, 5s);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto wait = s.lived ? backoff.after_close(*s.lived) : backoff.after_failure();
    EXPECT_EQ(std::chrono::duration_cast<Ms>(wait), s.wait);
  }
}

struct Kept {
  Server server{::testing::TempDir() + "/kept.sock"};
  Runtime rt;
  std::optional<std::string> path = server.path();
  KeptConnection kept{[this] { return path; }, [] {
                        ClientOptions o;
                        o.request_timeout = 5s;
                        return o;
                      }()};

  std::future<base::Result<ReplyResult, LocalIpcClientError>> hello() {
    return rt.start(kept.request(operation::hello, {}));
  }
  // A new connection of the client, its handshake accepted.
  Peer next() {
    Peer p = server.accept();
    p.accept_handshake();
    return p;
  }
};

TEST(KeptConnection, ACutOffConnectionIsReplacedAndItsRequestGoesOnceMore) {
  Kept k;
  // The daemon starts: the greeting is answered as the limited mode does, on a connection that is
  // then kept for the next request.
  auto f = k.hello();
  Peer starting = k.next();
  auto r = starting.request();
  starting.answer(r, LocalIpcResponseError::ok, text("\"starting\""));
  EXPECT_EQ(ipc_test::get(f).value().value(), text("\"starting\""));
  f = k.hello();
  starting.answer(starting.request(), LocalIpcResponseError::invalid_state);
  EXPECT_EQ(ipc_test::get(f).value().error().rejected, LocalIpcResponseError::invalid_state);
  EXPECT_TRUE(k.kept.holds());

  // Ready: the daemon closes the limited connection. The next greeting goes on a new one.
  starting.close();
  f = k.hello();
  Peer ready = k.next();
  ready.answer(ready.request(), LocalIpcResponseError::ok, text("\"ready\""));
  EXPECT_EQ(ipc_test::get(f).value().value(), text("\"ready\""));

  // A close that swallows a request already sent: the request goes again, with a new id, on a new
  // connection.
  f = k.hello();
  auto swallowed = ready.request();
  ready.close();
  Peer again = k.next();
  auto repeated = again.request();
  EXPECT_EQ(repeated.operation, operation::hello);
  EXPECT_NE(repeated.request_id, swallowed.request_id);
  again.answer(repeated, LocalIpcResponseError::ok, text("\"ready\""));
  EXPECT_EQ(ipc_test::get(f).value().value(), text("\"ready\""));

  // Only once: a connection made for the request that closes on it ends the request.
  k.kept.release();
  f = k.hello();
  Peer fresh = k.next();
  (void)fresh.request();
  fresh.close();
  auto failed = ipc_test::get(f);
  ASSERT_TRUE(failed.has_value()) << "the request was queued";
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().kind, ClientErrorKind::transport_failed);
  EXPECT_FALSE(k.server.pending(500ms)) << "a third connection for the same request";
}

TEST(KeptConnection, WithoutAPathOrADaemonNothingIsQueued) {
  Kept k;
  k.path.reset();
  auto f = k.hello();
  auto r = ipc_test::get(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::daemon_unavailable);
  EXPECT_FALSE(k.server.pending(300ms));

  k.path = ::testing::TempDir() + "/nobody-listens.sock";
  f = k.hello();
  r = ipc_test::get(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::daemon_unavailable);
  EXPECT_FALSE(k.kept.holds());
}

}  // namespace
