// The connection against a private system-type dbus-daemon: calls, errors, cancellation,
// properties, signal streams and served objects answered later from their own task.
#include "support.hpp"

#include <async/async.hpp>

#include <atomic>
#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using dbus::MethodCall;
using dbus::Value;
using dbus::Values;
using dbus_test::run;

namespace {

MethodCall bus_call(std::string member, Values args = {}) {
  return MethodCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", std::move(member),
                    std::move(args)};
}

MethodCall echo_call(const std::string& destination, std::string member, Values args = {}) {
  return MethodCall{destination, "/test/echo", "org.example.Echo", std::move(member), std::move(args)};
}

// An object that answers "Echo" with its arguments after 20 ms, "Never" never, and everything
// else with UnknownMethod.
dbus::Connection::Handler echo_object(std::weak_ptr<dbus::Connection> conn, std::atomic<int>* never_calls) {
  return [conn, never_calls](dbus::IncomingCall call) -> asio::awaitable<void> {
    auto c = conn.lock();
    if (!c) co_return;
    if (call.member == "Echo") {
      co_await async::sleep_for(20ms);
      c->reply(call, call.args);
    } else if (call.member == "Never") {
      ++*never_calls;
      co_await async::sleep_for(300ms);
      c->reply(call, dbus::values(Value::string("late")));
    } else {
      c->reply_error(call, dbus::kErrorUnknownMethod, "no " + call.member);
    }
  };
}

TEST(Connection, CallsTheBusAndReportsItsErrors) {
  asio::io_context io;
  auto conn = dbus_test::system_bus(io);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->unique_name().rfind(":", 0), 0u);
  run(io, [&]() -> asio::awaitable<void> {
    auto owner = co_await conn->call(bus_call("GetNameOwner", dbus::values(Value::string("org.freedesktop.DBus"))));
    EXPECT_TRUE(owner);
    if (owner) {
      EXPECT_EQ(*owner.value().at(0).as_string(), "org.freedesktop.DBus");
    }

    auto missing = co_await conn->call(bus_call("GetNameOwner", dbus::values(Value::string("org.example.Nobody"))));
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner");

    auto call_2067 = MethodCall{"org.freedesktop.DBus", "no/slash", "", "Ping", {}};
    auto bad_path = co_await conn->call(std::move(call_2067));
    CO_ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().name, dbus::kErrorInvalidArgs);

    auto features = co_await conn->get_property("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "Features");
    CO_ASSERT_TRUE(features);
    EXPECT_EQ(features.value().signature(), "as");
    auto all = co_await conn->get_all("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus");
    CO_ASSERT_TRUE(all);
    EXPECT_NE(dbus::dict_find(all.value(), "Interfaces"), nullptr);
    auto set = co_await conn->set_property("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "Features", Value::u32(1));
    EXPECT_FALSE(set);
  }());
}

Values sample_values() {
  return Values{
      Value::boolean(true), Value::byte(7), Value::u16(65535), Value::i32(-5), Value::u32(123456),
      Value::u64(UINT64_MAX), Value::string("ä text"), Value::object_path("/a/b"), Value::bytes({0, 0xff, 0x80}),
      Value::variant(Value::variant(Value::string("nested"))),
      Value::dict("s", "v", {{Value::string("k"), Value::variant(Value::bytes({1, 2}))}}),
      Value::array("o", {Value::object_path("/x"), Value::object_path("/y")}),
      Value::structure({Value::object_path("/p"), Value::empty_options()}),
  };
}

TEST(Connection, ServedObjectsAnswerLaterWithEveryValueKind) {
  asio::io_context io;
  auto server = dbus_test::system_bus(io);
  auto client = dbus_test::system_bus(io);
  ASSERT_TRUE(server && client);
  std::atomic<int> never{0};
  run(io, [&]() -> asio::awaitable<void> {
    auto id = co_await server->serve("/test/echo", echo_object(server, &never));
    CO_ASSERT_TRUE(id);
    auto twice = co_await server->serve("/test/echo", echo_object(server, &never));
    EXPECT_FALSE(twice);
    auto invalid = co_await server->serve("/test//x", echo_object(server, &never));
    EXPECT_FALSE(invalid);

    Values args = sample_values();
    // Several calls in flight at once, each answered from its own task.
    std::vector<async::JoinHandle<dbus::Result<Values>>> calls;
    for (int i = 0; i < 8; ++i) {
      auto call = echo_call(server->unique_name(), "Echo", args);
      calls.push_back(async::spawn(co_await asio::this_coro::executor, client->call(std::move(call))));
    }
    for (auto& c : calls) {
      auto r = co_await c.join();
      EXPECT_TRUE(r && r.value());
      if (r && r.value()) {
        EXPECT_EQ(r.value().value(), args);
      }
    }
    auto call_4789 = MethodCall{server->unique_name(), "/test/echo", "org.example.Echo", "Nope", {}};
    auto unknown = co_await client->call(std::move(call_4789));
    CO_ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().name, dbus::kErrorUnknownMethod);
    EXPECT_EQ(unknown.error().message, "no Nope");

    EXPECT_TRUE(co_await server->serves("/test/echo", id.value()));
    EXPECT_FALSE(co_await server->withdraw("/test/echo", id.value() + 1));
    EXPECT_TRUE(co_await server->withdraw("/test/echo", id.value()));
    EXPECT_FALSE(co_await server->serves("/test/echo"));
    auto call_5325 = MethodCall{server->unique_name(), "/test/echo", "org.example.Echo", "Echo", {}};
    auto gone = co_await client->call(std::move(call_5325));
    EXPECT_FALSE(gone);
  }());
}

// A call made through a name tells which connection answered: the bus itself for its own name,
// the serving connection for a call to it; an error reply stays an error.
TEST(Connection, ARepliedCallNamesItsSender) {
  asio::io_context io;
  auto server = dbus_test::system_bus(io);
  auto client = dbus_test::system_bus(io);
  ASSERT_TRUE(server && client);
  std::atomic<int> never{0};
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await server->serve("/test/echo", echo_object(server, &never)));
    auto bus = co_await client->call_with_sender(bus_call("GetId"));
    CO_ASSERT_TRUE(bus);
    EXPECT_EQ(bus.value().sender, "org.freedesktop.DBus");
    EXPECT_EQ(bus.value().args.size(), 1u);
    auto echo = co_await client->call_with_sender(echo_call(server->unique_name(), "Echo", sample_values()));
    CO_ASSERT_TRUE(echo);
    EXPECT_EQ(echo.value().sender, server->unique_name());
    EXPECT_EQ(echo.value().args, sample_values());
    auto refused = co_await client->call_with_sender(echo_call(server->unique_name(), "Nope"));
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, dbus::kErrorUnknownMethod);
  }());
}

TEST(Connection, ACancelledCallDropsItsReplyAndTheConnectionGoesOn) {
  asio::io_context io;
  auto server = dbus_test::system_bus(io);
  auto client = dbus_test::system_bus(io);
  ASSERT_TRUE(server && client);
  std::atomic<int> never{0};
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await server->serve("/test/echo", echo_object(server, &never)));
    auto never_call = echo_call(server->unique_name(), "Never");
    auto limited = co_await async::with_timeout(client->call(std::move(never_call)), 50ms);
    EXPECT_FALSE(limited);
    EXPECT_EQ(never.load(), 1);
    // The late answer arrives after the cancellation and is dropped; later calls still work.
    co_await async::sleep_for(350ms);
    auto echo_again = echo_call(server->unique_name(), "Echo", dbus::values(Value::u32(9)));
    auto echo = co_await client->call(std::move(echo_again));
    CO_ASSERT_TRUE(echo);
    EXPECT_EQ(echo.value(), dbus::values(Value::u32(9)));
  }());
}

TEST(Connection, ClosingEndsWaitingCallsAndStreams) {
  asio::io_context io;
  auto server = dbus_test::system_bus(io);
  auto client = dbus_test::system_bus(io);
  ASSERT_TRUE(server && client);
  std::atomic<int> never{0};
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await server->serve("/test/echo", echo_object(server, &never)));
    auto stream = co_await client->subscribe("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'");
    CO_ASSERT_TRUE(stream);
    auto never_call = echo_call(server->unique_name(), "Never");
    auto waiting = async::spawn(co_await asio::this_coro::executor, client->call(std::move(never_call)));
    co_await async::sleep_for(30ms);
    client.reset();
    auto r = co_await waiting.join();
    CO_ASSERT_TRUE(r);
    CO_ASSERT_FALSE(r.value());
    EXPECT_EQ(r.value().error().name, dbus::kErrorDisconnected);
    // The stream drains what arrived and then ends.
    for (;;) {
      auto s = co_await stream.value().next();
      if (!s) break;
    }
    co_await async::sleep_for(350ms);  // the server's late answer, so that nothing is left running
  }());
}

TEST(Connection, SignalStreamsFollowTheirMatchRule) {
  asio::io_context io;
  auto conn = dbus_test::system_bus(io);
  ASSERT_TRUE(conn);
  run(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await conn->subscribe(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'");
    CO_ASSERT_TRUE(stream);
    auto bad = co_await conn->subscribe("type='signal',member=");
    EXPECT_FALSE(bad);
    std::string name;
    {
      auto other = dbus_test::system_bus(io);
      CO_ASSERT_TRUE(other);
      name = other->unique_name();
    }
    bool appeared = false;
    bool vanished = false;
    while (!vanished) {
      auto s = co_await async::with_timeout(stream.value().next(), 5s);
      CO_ASSERT_TRUE(s && s.value());
      const auto& sig = *s.value();
      EXPECT_EQ(sig.member, "NameOwnerChanged");
      if (*sig.args.at(0).as_string() != name) continue;
      if (sig.args.at(2).as_string()->empty()) vanished = true;
      else appeared = true;
    }
    EXPECT_TRUE(appeared);
  }());
}

TEST(Connection, EmittedSignalsAreBroadcastInOrder) {
  asio::io_context io;
  auto sender = dbus_test::system_bus(io);
  auto listener = dbus_test::system_bus(io);
  ASSERT_TRUE(sender && listener);
  run(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await listener->subscribe("type='signal',sender='" + sender->unique_name() + "'");
    CO_ASSERT_TRUE(stream);
    sender->emit("/test/emit", "org.example.Emit", "First", dbus::values(Value::u32(7), Value::i32(-1)));
    sender->emit("/test/emit", "org.example.Emit", "Second");
    sender->emit("not a path", "org.example.Emit", "Dropped");
    sender->emit("/test/emit", "org.example.Emit", "Third");
    std::vector<std::string> seen;
    while (seen.size() < 3) {
      auto s = co_await async::with_timeout(stream.value().next(), 5s);
      CO_ASSERT_TRUE(s && s.value());
      seen.push_back(s.value()->member);
      if (s.value()->member == "First") {
        EXPECT_EQ(s.value()->path, "/test/emit");
        EXPECT_EQ(s.value()->args, dbus::values(Value::u32(7), Value::i32(-1)));
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"First", "Second", "Third"}));
  }());
}

TEST(Connection, NoBusIsAnErrorValue) {
  asio::io_context io;
  auto c = dbus::Connection::open_address(io.get_executor(), "unix:path=/nonexistent/korvane-bus", 200ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().name, dbus::kErrorDisconnected);
}

// A socket that accepts and never says a word: the opening gives up at its limit instead of
// waiting out the bus library's own authentication time-out.
TEST(Connection, ABusThatNeverAnswersIsGivenUpAtTheLimit) {
  char dir[] = "/tmp/korvane-dbus-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bus";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto c = dbus::Connection::open_address(io.get_executor(), "unix:path=" + path, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().name, dbus::kErrorDisconnected);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  close(listener);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
