// Two or more hosts on one io_context over loopback, and a way to run it until something holds.
#pragma once

#include <p2p/host.hpp>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace p2p::test {

inline std::unique_ptr<Host> make_host(asio::io_context& io, HostConfig cfg = {}) {
  auto key = Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  auto h = Host::create(io, std::move(*key), cfg);
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
  return std::move(*h);
}

// Listens on 127.0.0.1 with a system-chosen port; returns the full address with /p2p.
inline Multiaddr listen_loopback(Host& h) {
  auto id = h.listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return h.bound_address(*id)->with_peer(h.peer_id());
}

// Runs the loop until pred() holds or the time runs out; returns pred().
inline bool run_until(asio::io_context& io, std::function<bool()> pred,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Serves proto by writing back whatever arrives and closing its side at the end.
inline void serve_echo(Host& h, const std::string& proto) {
  ASSERT_TRUE(h.handle(proto, [](StreamPtr s) {
    Stream* raw = s.get();
    s->set_reader([raw](base::ByteView d) { raw->write(d); }, [s](Result<void>) { s->close_write(); });
  }));
}

// A stream opened to write data and collect what comes back (see exchange()).
struct Exchange {
  StreamPtr stream;
  base::Bytes got;
  std::optional<Result<void>> end;
  std::optional<Error> open_error;
  bool done() const { return end.has_value() || open_error.has_value(); }
};

// Opens a stream for proto on conn, writes data and (unless told not to) closes the write side;
// ex collects what comes back and how the stream ended, and must outlive the stream.
inline void exchange(Host& h, ConnectionId conn, const std::string& proto, base::Bytes data, Exchange& ex,
                     bool close = true) {
  h.open_stream(conn, {proto}, [&ex, data = std::move(data), close](Result<StreamPtr> s) {
    if (!s) {
      ex.open_error = s.error();
      return;
    }
    ex.stream = *s;
    ex.stream->set_reader([&ex](base::ByteView d) { ex.got.insert(ex.got.end(), d.begin(), d.end()); },
                          [&ex](Result<void> r) { ex.end = r; });
    ex.stream->write(data);
    if (close) ex.stream->close_write();
  });
}

}  // namespace p2p::test
