// Request-response over streams: one stream per exchange carrying one request body (the writer
// then closes its side) and one response body, each read to the end under a size limit. The
// time limit covers the whole exchange from opening the stream to reading the response, and a
// per-connection bound limits the exchanges of the protocol open at once (both directions).
#pragma once

#include <p2p/host.hpp>

#include <base/result.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace p2p {

enum class RequestFailure {
  dial,         // no connection to the peer could be made
  timeout,      // the exchange did not finish within the time limit
  closed,       // the connection closed during the exchange
  unsupported,  // the peer does not offer the protocol (or the role forbids the direction)
  io,           // the stream failed: reset, a body over its limit, a write refused
};
std::string_view error_text(RequestFailure f);
using RequestError = base::Error<RequestFailure>;

enum class RequestRole {
  both,           // asks and answers
  inbound_only,   // answers, never asks
  outbound_only,  // asks, never answers (the protocol is not offered to peers)
};

struct RequestResponseConfig {
  std::string protocol;
  size_t max_request = 0;
  size_t max_response = 0;
  std::chrono::milliseconds timeout{10'000};
  size_t max_concurrent = 100;
  RequestRole role = RequestRole::both;
  ProtocolFilter filter;  // which connections the protocol is offered on (absent: all)
};

class RequestResponse {
 public:
  struct Exchange;

  // The answer to one inbound request. send() writes the response and closes the stream; a
  // responder dropped without sending resets the stream, so the requester fails.
  class Responder {
   public:
    Responder() = default;
    explicit Responder(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
    Responder(Responder&&) = default;
    Responder& operator=(Responder&&) = default;
    ~Responder();
    // False when the exchange is already over or the body exceeds the response limit.
    bool send(base::ByteView body);

   private:
    std::shared_ptr<Exchange> ex_;
  };

  using InboundHandler = std::function<void(const PeerId&, ConnectionId, base::Bytes request, Responder)>;
  using ResponseCallback = std::function<void(base::Result<base::Bytes, RequestError>)>;
  // The outcome together with the connection the exchange ran on (0 when none was reached).
  using ConnectionResponseCallback = std::function<void(ConnectionId, base::Result<base::Bytes, RequestError>)>;

  static Result<std::unique_ptr<RequestResponse>> create(Host& host, RequestResponseConfig config);
  ~RequestResponse();
  RequestResponse(const RequestResponse&) = delete;
  RequestResponse& operator=(const RequestResponse&) = delete;

  const RequestResponseConfig& config() const { return config_; }
  void set_handler(InboundHandler handler) { handler_ = std::move(handler); }

  // Sends a request to a peer, connecting first when needed (requests wait for the dial).
  void request(const PeerId& peer, base::Bytes body, ResponseCallback done);
  // The same, telling also which connection carried the exchange, so that a caller can judge a
  // connection by the exchanges that failed on it.
  void request_on_connection(const PeerId& peer, base::Bytes body, ConnectionResponseCallback done);
  // Exchanges of this protocol open on a connection now.
  size_t active(ConnectionId id) const;

 private:
  RequestResponse(Host& host, RequestResponseConfig config);
  void accept(StreamPtr stream);
  void start_outbound(std::shared_ptr<Exchange> ex);
  void finish(const std::shared_ptr<Exchange>& ex);

  Host& host_;
  RequestResponseConfig config_;
  InboundHandler handler_;
  std::shared_ptr<bool> alive_;
  std::map<ConnectionId, size_t> active_;
  std::map<ConnectionId, std::deque<std::shared_ptr<Exchange>>> waiting_;
  friend class Responder;
};

}  // namespace p2p
