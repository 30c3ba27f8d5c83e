// Parameter rules, the route check, the input operations and the start of a session.
#include <korvane/terminal/terminal.hpp>

#include <base/text.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::terminal {

// Checks a session's parameters, starts its task and queues what the owner sends it.
// open_terminal_session runs check_destination, then ties the task to the caller by two channels
// and a shared cancel token; write_input and resize check their own arguments and feed the input
// channel. routes_via_tailnet asks the kernel for the source address it would use and applies the
// same in_tailnet rule as for destinations; it is a separate step that open_terminal_session does
// not take.
std::string_view error_text(TerminalError e) {
  switch (e) {
    case TerminalError::InvalidDestination: return "invalid_destination";
    case TerminalError::Connect: return "connect";
    case TerminalError::Refused: return "refused";
    case TerminalError::Session: return "session";
    case TerminalError::Oversized: return "oversized";
    case TerminalError::Closed: return "closed";
    case TerminalError::NotOnTailnet: return "not_on_tailnet";
    case TerminalError::HostKeyChanged: return "host_key_changed";
  }
  return "closed";
}

namespace {

bool in_tailnet(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 100 && (b[1] & 0xC0) == 0x40;
  }
  auto b = a.to_v6().to_bytes();
  static constexpr uint8_t kPrefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  // A /48 is the first six bytes. An IPv4-mapped address starts with zeros and so fails, even when
  // the address inside it is in the IPv4 range.
  return std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

bool user_ok(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  base::Utf8Iterator it(user);
  // Tests decoded characters, not bytes: U+0085 is refused, but the byte 0x85 inside U+00C5 (C3
  // 85) is fine. The size limit above counts bytes.
  while (auto c = it.next())
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
  // The loop ends both at the end of the text and at malformed UTF-8; failed() tells them apart.
  return !it.failed();
}

}  // namespace

bool check_destination(const TerminalParams& p) {
  if (p.port == 0 || p.cols == 0 || p.rows == 0) return false;
  if (!in_tailnet(p.address)) return false;
  if (!user_ok(p.user)) return false;
  if (p.command && (p.command->empty() || p.command->size() > 4096)) return false;
  if (p.expected_fingerprint) {
    const auto& f = *p.expected_fingerprint;
    if (f.size() < 7 || f.size() > 128 || f.compare(0, 7, "SHA256:") != 0) return false;
  }
  return true;
}

bool routes_via_tailnet(const asio::ip::address& address, uint16_t port) {
  const bool v4 = address.is_v4();
  // Connecting a datagram socket sends no packet; it only makes the kernel choose a route and a
  // source address, which getsockname then reads.
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage peer{}, local{};
  socklen_t peer_len;
  if (v4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&peer);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    auto b = address.to_v4().to_bytes();
    // to_bytes gives network order, as the socket address wants, so only the port needs htons.
    std::memcpy(&s->sin_addr, b.data(), b.size());
    peer_len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&peer);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    auto b = address.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), b.size());
    s->sin6_scope_id = address.to_v6().scope_id();
    peer_len = sizeof(sockaddr_in6);
  }
  // Bind to the unspecified address and port 0 first, as a datagram socket with an explicit
  // source would be.
  sockaddr_storage any{};
  // The zeroed rest already means the unspecified address and port 0; only the family must match
  // the socket.
  any.ss_family = peer.ss_family;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), peer_len) == 0;
  if (ok) {
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_len);
    while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  socklen_t local_len = sizeof local;
  // Asked only after a successful connect, since before it the socket has no chosen source. The
  // descriptor is closed on success and failure alike.
  ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
  ::close(fd);
  if (!ok) return false;
  if (local.ss_family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&local);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s->sin_addr, b.size());
    return in_tailnet(asio::ip::address_v4(b));
  }
  if (local.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&local);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s->sin6_addr, b.size());
    return in_tailnet(asio::ip::address_v6(b));
  }
  return false;
}

base::Result<TerminalHandle, TerminalError> open_terminal_session(const asio::any_io_executor& ex,
                                                                  TerminalParams params,
                                                                  size_t event_capacity,
                                                                  size_t input_capacity,
                                                                  TerminalSettings settings) {
  if (!check_destination(params)) return base::unexpected(TerminalError::InvalidDestination);
  auto [etx, erx] = async::mpsc::channel<TerminalEvent>(event_capacity);
  auto [itx, irx] = async::mpsc::channel<TerminalInput>(input_capacity);
  async::CancelToken token;
  // The token is copied, not moved, because the handle returned below carries it too.
  async::spawn(ex, terminal_session_task(std::move(params), std::move(settings), std::move(etx), std::move(irx),
                                         token));
  return TerminalHandle{std::move(itx), token, std::move(erx)};
}

asio::awaitable<base::Result<void, TerminalError>> write_input(async::mpsc::Sender<TerminalInput> input,
                                                               base::Bytes data) {
  if (data.empty() || data.size() > kMaxInputBytes) co_return base::unexpected(TerminalError::Oversized);
  TerminalInput msg{InputData{std::move(data)}};
  // The send fails once the receiving end is gone, which is reported as Closed.
  auto r = co_await input.send(std::move(msg));
  if (!r) co_return base::unexpected(TerminalError::Closed);
  co_return base::Result<void, TerminalError>{};
}

asio::awaitable<base::Result<void, TerminalError>> resize(async::mpsc::Sender<TerminalInput> input,
                                                          uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0) co_return base::unexpected(TerminalError::InvalidDestination);
  // Resizes share the queue with typed input, so each keeps its place among the bytes around it.
  TerminalInput msg{InputResize{cols, rows}};
  auto r = co_await input.send(std::move(msg));
  if (!r) co_return base::unexpected(TerminalError::Closed);
  co_return base::Result<void, TerminalError>{};
}

}  // namespace korvane::terminal
