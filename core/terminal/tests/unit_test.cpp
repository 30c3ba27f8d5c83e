// Parameter rules, sign-in links, error texts and the input operations, without a server.
#include <korvane/terminal/terminal.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace korvane::terminal;
using namespace std::chrono_literals;

// Runs a coroutine to its end on the calling thread. io.run() returns only when no work is left,
// so tasks the coroutine spawns must finish too. An exception is rethrown inside the completion
// handler and leaves through io.run(). restart() clears the stopped state so the same io_context
// can run again.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  io.restart();
  return std::move(*out);
}

// Parameters that pass every rule, so a case that changes one field fails because of that field
// alone.
TerminalParams good() {
  TerminalParams p;
  p.user = "alice";
  p.port = 22;
  p.cols = 80;
  p.rows = 24;
  p.address = asio::ip::make_address("100.64.0.1");
  return p;
}

TEST(CheckDestination, Rules) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(TerminalParams&);
    bool ok;
  };
  const Case cases[] = {
      {"plain", [](TerminalParams&) {}, true},
      {"top of 100.64/10", [](TerminalParams& p) { p.address = asio::ip::make_address("100.127.255.254"); }, true},
      {"100.128.0.1", [](TerminalParams& p) { p.address = asio::ip::make_address("100.128.0.1"); }, false},
      {"100.63.255.255", [](TerminalParams& p) { p.address = asio::ip::make_address("100.63.255.255"); }, false},
      {"v6 tailnet", [](TerminalParams& p) { p.address = asio::ip::make_address("fd7a:115c:a1e0::1"); }, true},
      {"fd7a:115c:a1e1::1", [](TerminalParams& p) { p.address = asio::ip::make_address("fd7a:115c:a1e1::1"); }, false},
      {"v4-mapped", [](TerminalParams& p) { p.address = asio::ip::make_address("::ffff:100.64.0.1"); }, false},
      {"port 0", [](TerminalParams& p) { p.port = 0; }, false},
      {"cols 0", [](TerminalParams& p) { p.cols = 0; }, false},
      {"rows 0", [](TerminalParams& p) { p.rows = 0; }, false},
      {"empty user", [](TerminalParams& p) { p.user.clear(); }, false},
      {"user 64", [](TerminalParams& p) { p.user.assign(64, 'u'); }, true},
      {"user 65", [](TerminalParams& p) { p.user.assign(65, 'u'); }, false},
      {"user tab", [](TerminalParams& p) { p.user = "a\tb"; }, false},
      {"user DEL", [](TerminalParams& p) { p.user = "a\x7f"; }, false},
      {"user U+0085", [](TerminalParams& p) { p.user = "a\xc2\x85"; }, false},
      {"user U+00A0", [](TerminalParams& p) { p.user = "a\xc2\xa0"; }, true},
      {"user bad UTF-8", [](TerminalParams& p) { p.user = "a\xc2"; }, false},
      {"command 4096", [](TerminalParams& p) { p.command = std::string(4096, 'c'); }, true},
      {"command 4097", [](TerminalParams& p) { p.command = std::string(4097, 'c'); }, false},
      {"command 0", [](TerminalParams& p) { p.command = std::string(); }, false},
      {"fingerprint 7", [](TerminalParams& p) { p.expected_fingerprint = "SHA256:"; }, true},
      {"fingerprint 6", [](TerminalParams& p) { p.expected_fingerprint = "SHA256"; }, false},
      {"fingerprint 128", [](TerminalParams& p) { p.expected_fingerprint = "SHA256:" + std::string(121, 'A'); }, true},
      {"fingerprint 129", [](TerminalParams& p) { p.expected_fingerprint = "SHA256:" + std::string(122, 'A'); }, false},
      {"fingerprint sha512", [](TerminalParams& p) { p.expected_fingerprint = "SHA512:abcdefg"; }, false},
      {"fingerprint lower", [](TerminalParams& p) { p.expected_fingerprint = "sha256:abcdefg"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no change carries over to the next.
    auto p = good();
    c.change(p);
    EXPECT_EQ(check_destination(p), c.ok) << c.name;
  }
}

TEST(CheckDestination, RefusedParametersStartNothing) {
  asio::io_context io;
  auto p = good();
  p.port = 0;
  // The refusal comes back in the returned Result, before the io_context has run at all. poll()
  // below runs whatever is ready and returns how many handlers that was.
  auto r = open_terminal_session(io.get_executor(), p, 256, 64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TerminalError::InvalidDestination);
  EXPECT_EQ(io.poll(), 0u);  // no task was started
}

TEST(ErrorText, FixedTexts) {
  const char* texts[] = {"invalid_destination", "connect", "refused", "session",
                         "oversized", "closed", "not_on_tailnet", "host_key_changed"};
  // The table is indexed by the enumerator's numeric value, so reordering or inserting one shifts
  // the texts: value 5 must give "closed". A new enumerator needs an entry here and a higher
  // bound.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(error_text(static_cast<TerminalError>(i)), texts[i]);
}

TEST(ExtractLoginUrl, Banners) {
  const std::string host = "login.tailscale.com";
  struct Case {
    const char* banner;
    std::optional<std::string> url;
  };
  // A link must follow white space or start the text, and it ends at the next white space, where
  // U+2003, U+3000, U+00A0 and U+0085 count too. Trailing ")", "," and "." are then cut: "x),."
  // leaves "x". The host must be followed directly by "/", which rules out both the bare host and
  // a longer name that merely begins with it.
  const Case cases[] = {
      {"To sign in, visit https://login.tailscale.com/a/abc123.", "https://login.tailscale.com/a/abc123"},
      {"see https://login.tailscale.com/a/x),. and https://login.tailscale.com/a/y",
       "https://login.tailscale.com/a/x"},
      {"link (https://login.tailscale.com/a/x) here", std::nullopt},
      {"\xe2\x80\x83https://login.tailscale.com/a/em\xe3\x80\x80next", "https://login.tailscale.com/a/em"},
      {"nbsp\xc2\xa0https://login.tailscale.com/a/n\xc2\x85", "https://login.tailscale.com/a/n"},
      {"https://login.tailscale.com/", "https://login.tailscale.com/"},
      {"https://login.tailscale.com", std::nullopt},
      {"http://login.tailscale.com/a/x", std::nullopt},
      {"https://login.tailscale.com.evil.example/a/x", std::nullopt},
      {"https://other.example.com/a/x", std::nullopt},
      {"no link at all\r\n", std::nullopt},
      {"", std::nullopt},
      {"\t\n  https://login.tailscale.com/a/z...,,))", "https://login.tailscale.com/a/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_login_url(c.banner, host), c.url) << c.banner;
  // The host is the caller's choice: another name is accepted when it is the one passed in.
  EXPECT_EQ(extract_login_url("go https://sso.example/x", "sso.example"), "https://sso.example/x");
}

TEST(Fingerprint, FormOfTheText) {
  // The SHA-256 of the empty string, in unpadded base64.
  EXPECT_EQ(key_fingerprint_text({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  // 32 hash bytes take 43 base64 characters without padding; with the 7 of "SHA256:" that makes
  // 50.
  EXPECT_EQ(key_fingerprint_text({}).size(), 50u);
}

// 8192 bytes are queued, 8193 and 0 are oversized; a resize with a 0 is refused, 1x1 queued.
TEST(Input, SizesAndResize) {
  asio::io_context io;
  // rx stays alive in the test body while the coroutine runs, so the channel is open and has room
  // for the messages sent here.
  auto [tx, rx] = async::mpsc::channel<TerminalInput>(64);
  auto results = run(io, [](async::mpsc::Sender<TerminalInput> tx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // Success is -1 because the error values start at 0, so 0 would be ambiguous.
    auto code = [](const base::Result<void, TerminalError>& r) { return r ? -1 : int(r.error()); };
    out.push_back(code(co_await write_input(tx, base::Bytes(8192, 'a'))));
    out.push_back(code(co_await write_input(tx, base::Bytes(8193, 'a'))));
    out.push_back(code(co_await write_input(tx, base::Bytes())));
    out.push_back(code(co_await resize(tx, 80, 0)));
    out.push_back(code(co_await resize(tx, 0, 24)));
    out.push_back(code(co_await resize(tx, 1, 1)));
    co_return out;
  }(tx));
  EXPECT_EQ(results, (std::vector<int>{-1, int(TerminalError::Oversized), int(TerminalError::Oversized),
                                       int(TerminalError::InvalidDestination),
                                       int(TerminalError::InvalidDestination), -1}));
  // Only accepted calls left a message: the 8192 bytes come first, then the 1x1 resize, and after
  // that the queue is empty.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<InputData>(first.value()).data.size(), 8192u);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<InputResize>(second.value()).cols, 1);
  EXPECT_FALSE(rx.try_recv());
}

// With a session that takes no input, the 65th message waits; when the session ends the waiting
// call and every later one return closed.
TEST(Input, SixtyFifthWaitsThenClosed) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<TerminalInput>(64);
  // Held by pointer so the coroutine can destroy the receiver partway through. The caller moves
  // the pointer in, which leaves the coroutine with the only reference; a second one would keep
  // the channel open after reset().
  auto rxp = std::make_shared<async::mpsc::Receiver<TerminalInput>>(std::move(rx));
  auto out = run(io, [](async::mpsc::Sender<TerminalInput> tx,
                        std::shared_ptr<async::mpsc::Receiver<TerminalInput>> rxp) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    const base::Bytes one(1, 'x');
    // Exactly fills the channel's capacity of 64, so none of these calls has to wait.
    for (int i = 0; i < 64; ++i) (void)co_await write_input(tx, one);
    auto ex = co_await asio::this_coro::executor;
    // Spawned as a task of its own: awaiting the write here would suspend this coroutine before it
    // could drop the receiver, and neither would ever finish.
    auto waiting = async::spawn(ex, write_input(tx, one));
    // Lets the spawned write run until it meets the full queue; without the pause it could look
    // unfinished merely because it had not started.
    co_await async::sleep_for(20ms);
    out.push_back(waiting.is_finished() ? 1 : 0);
    rxp.reset();  // the session ends and drops its receiver
    // value() unwraps the outcome of the join; r is the result of the write itself.
    auto r = (co_await waiting.join()).value();
    out.push_back(r ? -1 : int(r.error()));
    // 10x10 is a valid size, so an error here can only come from the closed channel.
    auto later = co_await resize(tx, 10, 10);
    out.push_back(later ? -1 : int(later.error()));
    co_return out;
  }(tx, std::move(rxp)));
  // The leading 0 is the is_finished() flag, meaning the write was still waiting; the other two
  // are error codes.
  EXPECT_EQ(out, (std::vector<int>{0, int(TerminalError::Closed), int(TerminalError::Closed)}));
}

}  // namespace
