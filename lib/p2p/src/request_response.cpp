#include <p2p/request_response.hpp>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace p2p {

std::string_view error_text(RequestFailure f) {
  switch (f) {
    case RequestFailure::dial: return "could not connect to the peer";
    case RequestFailure::timeout: return "exchange timed out";
    case RequestFailure::closed: return "connection closed during the exchange";
    case RequestFailure::unsupported: return "protocol not supported";
    case RequestFailure::io: return "stream failure";
  }
  return "request failure";
}

struct RequestResponse::Exchange {
  RequestResponse* owner = nullptr;
  std::shared_ptr<bool> alive;
  bool outbound = false;
  bool done = false;
  bool counted = false;
  ConnectionId conn = 0;
  PeerId peer;
  StreamPtr stream;
  base::Bytes body;      // outbound: the request; inbound: the request read so far
  base::Bytes response;  // outbound: the response read so far
  ConnectionResponseCallback callback;
  std::unique_ptr<asio::steady_timer> timer;
  bool responded = false;
};

namespace {

base::Unexpected<RequestError> fail(RequestFailure k, std::string cause = {}) {
  return base::unexpected(RequestError(k, std::move(cause)));
}

}  // namespace

RequestResponse::RequestResponse(Host& host, RequestResponseConfig config)
    : host_(host), config_(std::move(config)), alive_(std::make_shared<bool>(true)) {}

Result<std::unique_ptr<RequestResponse>> RequestResponse::create(Host& host, RequestResponseConfig config) {
  std::unique_ptr<RequestResponse> rr(new RequestResponse(host, std::move(config)));
  if (rr->config_.role != RequestRole::outbound_only) {
    RequestResponse* self = rr.get();
    BASE_TRY(host.handle(rr->config_.protocol, [self](StreamPtr s) { self->accept(std::move(s)); }, rr->config_.filter));
  }
  return rr;
}

RequestResponse::~RequestResponse() {
  *alive_ = false;
  if (config_.role != RequestRole::outbound_only) host_.unhandle(config_.protocol);
}

size_t RequestResponse::active(ConnectionId id) const {
  auto it = active_.find(id);
  return it == active_.end() ? 0 : it->second;
}

void RequestResponse::finish(const std::shared_ptr<Exchange>& ex) {
  if (ex->done) return;
  ex->done = true;
  if (ex->timer) ex->timer->cancel();
  if (ex->counted) {
    ex->counted = false;
    if (--active_[ex->conn] == 0) active_.erase(ex->conn);
    // A waiting outbound exchange may start now.
    auto w = waiting_.find(ex->conn);
    if (w != waiting_.end() && !w->second.empty()) {
      auto next = w->second.front();
      w->second.pop_front();
      if (w->second.empty()) waiting_.erase(w);
      auto alive = alive_;
      asio::post(host_.io(), [this, alive, next] {
        if (*alive && !next->done) start_outbound(next);
      });
    }
  }
}

// --- inbound ----------------------------------------------------------------------------------

void RequestResponse::accept(StreamPtr stream) {
  ConnectionId conn = stream->connection();
  if (active(conn) >= config_.max_concurrent) {
    stream->reset();
    return;
  }
  auto ex = std::make_shared<Exchange>();
  ex->owner = this;
  ex->alive = alive_;
  ex->conn = conn;
  ex->peer = stream->peer();
  ex->stream = stream;
  ex->counted = true;
  active_[conn]++;
  ex->timer = std::make_unique<asio::steady_timer>(host_.io(), config_.timeout);
  std::weak_ptr<Exchange> weak = ex;
  auto alive = alive_;
  ex->timer->async_wait([this, weak, alive](const asio::error_code& ec) {
    if (ec || !*alive) return;
    auto e = weak.lock();
    if (!e || e->done) return;
    e->stream->reset();
    finish(e);
  });
  stream->set_reader(
      [this, ex, alive](base::ByteView d) {
        if (!*alive || ex->done) return;
        if (ex->body.size() + d.size() > config_.max_request) {
          ex->stream->reset();
          finish(ex);
          return;
        }
        ex->body.insert(ex->body.end(), d.begin(), d.end());
      },
      [this, ex, alive](Result<void> r) {
        if (!*alive || ex->done) return;
        if (!r) {
          finish(ex);
          return;
        }
        if (!handler_) {
          ex->stream->reset();
          finish(ex);
          return;
        }
        base::Bytes body = std::move(ex->body);
        ex->body.clear();
        handler_(ex->peer, ex->conn, std::move(body), Responder(ex));
      });
}

bool RequestResponse::Responder::send(base::ByteView body) {
  if (!ex_ || ex_->done || ex_->responded || !*ex_->alive) return false;
  RequestResponse* owner = ex_->owner;
  if (body.size() > owner->config_.max_response) return false;
  ex_->responded = true;
  bool ok = ex_->stream->write(body);
  ex_->stream->close_write();
  owner->finish(ex_);
  return ok;
}

RequestResponse::Responder::~Responder() {
  if (ex_ && !ex_->responded && !ex_->done && *ex_->alive) {
    ex_->stream->reset();
    ex_->owner->finish(ex_);
  }
}

// --- outbound ---------------------------------------------------------------------------------

void RequestResponse::request(const PeerId& peer, base::Bytes body, ResponseCallback done) {
  request_on_connection(peer, std::move(body),
                        [done = std::move(done)](ConnectionId, base::Result<base::Bytes, RequestError> r) {
                          done(std::move(r));
                        });
}

void RequestResponse::request_on_connection(const PeerId& peer, base::Bytes body, ConnectionResponseCallback done) {
  if (config_.role == RequestRole::inbound_only) {
    asio::post(host_.io(), [done = std::move(done)] { done(0, fail(RequestFailure::unsupported, "this side only answers")); });
    return;
  }
  if (body.size() > config_.max_request) {
    asio::post(host_.io(), [done = std::move(done)] { done(0, fail(RequestFailure::io, "request over the limit")); });
    return;
  }
  auto ex = std::make_shared<Exchange>();
  ex->owner = this;
  ex->alive = alive_;
  ex->outbound = true;
  ex->peer = peer;
  ex->body = std::move(body);
  ex->callback = std::move(done);
  ex->timer = std::make_unique<asio::steady_timer>(host_.io(), config_.timeout);
  std::weak_ptr<Exchange> weak = ex;
  auto alive = alive_;
  auto complete = [this](const std::shared_ptr<Exchange>& e, base::Result<base::Bytes, RequestError> r) {
    if (e->done) return;
    finish(e);
    auto cb = std::move(e->callback);
    e->callback = nullptr;
    if (cb) cb(e->conn, std::move(r));
  };
  ex->timer->async_wait([this, weak, alive, complete](const asio::error_code& ec) {
    if (ec || !*alive) return;
    auto e = weak.lock();
    if (!e || e->done) return;
    if (e->stream) e->stream->reset();
    // Drop it from a queue it may wait in.
    for (auto& [c, q] : waiting_) q.erase(std::remove(q.begin(), q.end(), e), q.end());
    complete(e, fail(RequestFailure::timeout));
  });
  host_.connect(peer, DialCondition::not_dialing, [this, ex, alive, complete](Result<ConnectionId> r) {
    if (!*alive || ex->done) return;
    if (!r) {
      complete(ex, fail(RequestFailure::dial, r.error().message()));
      return;
    }
    ex->conn = *r;
    if (active(ex->conn) >= config_.max_concurrent) {
      waiting_[ex->conn].push_back(ex);
      return;
    }
    start_outbound(ex);
  });
}

void RequestResponse::start_outbound(std::shared_ptr<Exchange> ex) {
  auto alive = alive_;
  auto complete = [this](const std::shared_ptr<Exchange>& e, base::Result<base::Bytes, RequestError> r) {
    if (e->done) return;
    finish(e);
    auto cb = std::move(e->callback);
    e->callback = nullptr;
    if (cb) cb(e->conn, std::move(r));
  };
  if (!host_.connection(ex->conn)) {
    complete(ex, fail(RequestFailure::closed, "connection gone"));
    return;
  }
  ex->counted = true;
  active_[ex->conn]++;
  host_.open_stream(ex->conn, {config_.protocol}, [this, ex, alive, complete](Result<StreamPtr> r) {
    if (!*alive || ex->done) {
      if (r) (*r)->reset();
      return;
    }
    if (!r) {
      RequestFailure k = r.error().kind == P2pError::unsupported ? RequestFailure::unsupported
                         : r.error().kind == P2pError::closed    ? RequestFailure::closed
                                                                 : RequestFailure::io;
      complete(ex, fail(k, r.error().message()));
      return;
    }
    ex->stream = *r;
    ex->stream->set_reader(
        [this, ex, complete](base::ByteView d) {
          if (ex->done) return;
          if (ex->response.size() + d.size() > config_.max_response) {
            ex->stream->reset();
            complete(ex, fail(RequestFailure::io, "response over the limit"));
            return;
          }
          ex->response.insert(ex->response.end(), d.begin(), d.end());
        },
        [this, ex, complete](Result<void> end) {
          if (ex->done) return;
          if (!end) {
            bool gone = !host_.connection(ex->conn);
            complete(ex, fail(gone ? RequestFailure::closed : RequestFailure::io, end.error().message()));
            return;
          }
          complete(ex, std::move(ex->response));
        });
    // The body is handed over to the stream: the exchange has no use for it after this.
    if (!ex->stream->write(std::move(ex->body))) {
      complete(ex, fail(RequestFailure::io, "write refused"));
      return;
    }
    ex->body.clear();
    ex->stream->close_write();
  });
}

}  // namespace p2p
