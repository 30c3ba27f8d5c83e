#include <korvane/webcam_service/engine.hpp>

#include <korvane/audio/frame.hpp>

#include <base/random.hpp>

#include <algorithm>

namespace korvane::webcam_service {

namespace {

using namespace std::chrono_literals;
using R = WebcamStopReason;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kFps = 30;
constexpr auto kDeclineQuiet = 30s;
constexpr auto kRequestLimit = 45s;
constexpr auto kConsentLimit = 30s;
constexpr auto kOfferLimit = 10s;
constexpr auto kInterruptGrace = 2s;
constexpr auto kInterruptGraceWithResume = 10s;
constexpr uint64_t kStalledShownMs = 3000;
constexpr uint64_t kFeedbackLimitMs = 4999;
constexpr uint64_t kFirstFrameLimitMs = 7999;
constexpr uint64_t kStallLimitMs = 9999;
// Encoded frames waiting between the camera's encoder and the sender.
constexpr size_t kFrameQueue = 8;
constexpr const char* kDefaultLabel = "KorVane device";

enum class State : uint8_t { requesting, awaiting_consent, offering, live_as_camera, live_as_viewer };

uint8_t facing_code(WebcamFacing f) { return f == WebcamFacing::front ? 1 : 2; }

uint32_t salt_value(const protocol::Salt4& s) {
  return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
}

// At least `limit` from `since` to `now`; a clock that went backwards counts as no time.
bool at_least(Mono since, Mono now, std::chrono::steady_clock::duration limit) {
  return now >= since && now - since >= limit;
}

uint64_t elapsed_ms(uint64_t since, uint64_t now) { return now > since ? now - since : 0; }

}  // namespace

struct WebcamEngine::Session {
  State state = State::requesting;
  DeviceId peer{};
  SessionId id{};
  WebcamFacing facing = WebcamFacing::front;
  Mono since{};
  // Offering: the key and salts the offer carried.
  base::SecretBytes key;
  protocol::Salt4 media_salt{};
  protocol::Salt4 feedback_salt{};
  // Live either way.
  uint64_t live_since_ms = 0;
  std::optional<Mono> interrupted_since;
  std::shared_ptr<video::LiveVideoStats> stats;
  // LiveAsCamera.
  std::shared_ptr<hosts::WebcamCapture> capture;
  std::shared_ptr<hosts::EncoderControl> control;
  std::optional<async::JoinHandle<WriterEnd>> write_task;
  // LiveAsViewer.
  std::optional<async::JoinHandle<void>> read_task;
  std::shared_ptr<video::LiveStreamState> stream_state;
  std::shared_ptr<hosts::VideoSink> sink;

  WebcamRole role() const {
    return state == State::requesting || state == State::live_as_viewer ? WebcamRole::viewer : WebcamRole::camera;
  }

  // Stops the sender and the capture, the reader and the sink, and lets go of the keys.
  void teardown() {
    if (control) control->stop.store(true);
    if (write_task) write_task->abort();
    if (capture) capture->close();
    if (read_task) read_task->abort();
    if (sink) sink->close();
    write_task.reset();
    capture.reset();
    read_task.reset();
    sink.reset();
    stream_state.reset();
    key = base::SecretBytes();
  }
};

WebcamEngine::WebcamEngine(asio::any_io_executor executor, std::shared_ptr<WebcamPorts> ports, WebcamEvents& events,
                           const base::Clock& clock)
    : executor_(std::move(executor)), ports_(std::move(ports)), events_(events), clock_(clock) {}

WebcamEngine::~WebcamEngine() {
  if (session_) session_->teardown();
  if (acceptor_) acceptor_->abort();
}

uint64_t WebcamEngine::wall_ms() const {
  const int64_t ms = clock_.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

bool WebcamEngine::matches(DeviceId sender, SessionId id) const {
  return session_ && session_->id == id && session_->peer == sender;
}

WebcamView WebcamEngine::view() const {
  WebcamView v;
  if (!session_) return v;
  const Session& s = *session_;
  v.peer = s.peer;
  v.session = s.id;
  v.role = s.role();
  switch (s.state) {
    case State::requesting: v.state = WebcamPhase::requesting; v.facing = s.facing; return v;
    case State::awaiting_consent: v.state = WebcamPhase::awaiting_consent; v.facing = s.facing; return v;
    case State::offering: v.state = WebcamPhase::offering; v.facing = s.facing; return v;
    case State::live_as_camera:
      v.facing = s.control->facing.load() == 1 ? WebcamFacing::front : WebcamFacing::back;
      break;
    case State::live_as_viewer:
      if (s.stats->frames.load() != 0)
        v.facing = s.stats->front_camera.load() != 0 ? WebcamFacing::front : WebcamFacing::back;
      break;
  }
  const uint64_t last = std::max(s.live_since_ms, s.stats->last_frame_ms.load());
  v.state = elapsed_ms(last, wall_ms()) >= kStalledShownMs ? WebcamPhase::stalled : WebcamPhase::live;
  v.stats.frames = s.stats->frames.load();
  v.stats.dropped = s.stats->dropped.load();
  v.stats.lag_ms = s.stats->lag_ms.load();
  v.stats.fps = rates_.fps;
  v.stats.kbps = rates_.kbps;
  v.stats.width = kWidth;
  v.stats.height = kHeight;
  return v;
}

void WebcamEngine::publish() { events_.view(view()); }

asio::awaitable<void> WebcamEngine::announce_stop(WebcamStopReason reason, WebcamRole role, DeviceId peer,
                                                  SessionId id, bool tell) {
  if (tell) {
    protocol::WebcamStep step = protocol::WebcamStop{reason};
    (void)co_await ports_->send_step(peer, id, std::move(step));
  }
  WebcamView v;
  v.state = WebcamPhase::stopped;
  v.reason = reason;
  v.role = role;
  v.peer = peer;
  v.session = id;
  events_.view(v);
}

asio::awaitable<void> WebcamEngine::end_session(WebcamStopReason reason, bool tell) {
  if (!session_) co_return;
  std::unique_ptr<Session> s = std::move(session_);
  rates_ = video::VideoRates{};
  s->teardown();
  co_await announce_stop(reason, s->role(), s->peer, s->id, tell);
}

asio::awaitable<void> WebcamEngine::handle(WebcamCommand command) {
  if (auto* c = std::get_if<webcam_command::Start>(&command)) co_return co_await start(c->peer, c->facing);
  if (auto* c = std::get_if<webcam_command::Share>(&command)) co_return co_await share(c->peer, c->facing);
  if (std::holds_alternative<webcam_command::Stop>(command)) {
    if (!session_) co_return publish();
    co_return co_await end_session(R::user, true);
  }
  if (std::holds_alternative<webcam_command::Get>(command)) {
    publish();
    if (last_sink_status_) events_.sink_status(*last_sink_status_);
    co_return;
  }
  if (auto* c = std::get_if<webcam_command::Decide>(&command)) co_return co_await decide(c->session, c->allow);
  if (auto* c = std::get_if<webcam_command::Switch>(&command)) co_return co_await switch_camera(c->facing);
  const auto& failed = std::get<webcam_command::CaptureFailed>(command);
  if (session_ && (session_->state == State::offering || session_->state == State::live_as_camera))
    co_await end_session(failed.reason, true);
}

asio::awaitable<std::optional<std::string>> WebcamEngine::readiness(DeviceId peer, uint8_t direction, bool share) {
  if (!ports_->user_present()) co_return "permission_denied";
  if (!ports_->ready()) co_return "not_initialized";
  if (peer == ports_->self()) co_return "invalid_input";
  auto host = ports_->host();
  if (!host || (share && !host->can_capture())) co_return "feature_unavailable";
  auto refused = co_await ports_->check_grant(peer, direction);
  if (refused) co_return refused;
  if (co_await ports_->relay_only(peer)) co_return "needs_direct_path";
  co_return std::nullopt;
}

asio::awaitable<void> WebcamEngine::start(DeviceId peer, WebcamFacing facing) {
  auto failed = co_await readiness(peer, 0, false);
  if (failed) co_return events_.error(*failed);
  // A virtual camera that cannot take the video shows as a stopped view; the peer is not asked.
  std::optional<WebcamStopReason> sink_problem;
  auto host = ports_->host();
  if (!host) {
    sink_problem = R::no_virtual_camera;
  } else {
    const uint8_t status = host->availability();
    if (status == 2) sink_problem = R::virtual_camera_busy;
    else if (status != 0) sink_problem = R::no_virtual_camera;
  }
  if (sink_problem) {
    WebcamView v;
    v.state = WebcamPhase::stopped;
    v.reason = *sink_problem;
    v.role = WebcamRole::viewer;
    v.peer = peer;
    co_return events_.view(v);
  }
  if (session_) co_await end_session(R::other_session, true);
  auto id = base::uuid_v4();
  if (!id) co_return events_.error("internal");
  protocol::WebcamStep step = protocol::WebcamRequest{facing, kWidth, kHeight, kFps};
  auto not_sent = co_await ports_->send_step(peer, *id, std::move(step));
  if (not_sent) co_return events_.error(*not_sent);
  auto s = std::make_unique<Session>();
  s->state = State::requesting;
  s->peer = peer;
  s->id = *id;
  s->facing = facing;
  s->since = clock_.monotonic();
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> WebcamEngine::share(DeviceId peer, WebcamFacing facing) {
  auto failed = co_await readiness(peer, 1, true);
  if (failed) co_return events_.error(*failed);
  if (session_) co_await end_session(R::other_session, true);
  auto id = base::uuid_v4();
  if (!id) co_return events_.error("internal");
  co_await offer_camera(peer, *id, facing);
}

asio::awaitable<void> WebcamEngine::offer_camera(DeviceId peer, SessionId id, WebcamFacing facing) {
  auto keys = audio::LiveAudioKey::generate();
  if (!keys) co_return events_.error("internal");
  protocol::WebcamOffer o;
  o.width = kWidth;
  o.height = kHeight;
  o.fps = kFps;
  o.facing = facing;
  std::copy(keys->key.view().begin(), keys->key.view().end(), o.key.begin());
  o.media_salt = keys->frame_salt;
  o.feedback_salt = keys->heartbeat_salt;
  protocol::WebcamStep step = o;
  base::secure_wipe(o.key.data(), o.key.size());
  auto not_sent = co_await ports_->send_step(peer, id, std::move(step));
  if (not_sent) co_return events_.error(*not_sent);
  auto s = std::make_unique<Session>();
  s->state = State::offering;
  s->peer = peer;
  s->id = id;
  s->facing = facing;
  s->since = clock_.monotonic();
  s->key = std::move(keys->key);
  s->media_salt = keys->frame_salt;
  s->feedback_salt = keys->heartbeat_salt;
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> WebcamEngine::decide(SessionId id, bool allow) {
  if (!session_ || session_->state != State::awaiting_consent || session_->id != id) co_return;
  const DeviceId peer = session_->peer;
  if (!allow) {
    recent_declines_[peer] = clock_.monotonic();
    session_.reset();
    co_return co_await announce_stop(R::declined, WebcamRole::camera, peer, id, true);
  }
  if (!ports_->foreground()) co_return events_.error("permission_denied");
  auto refused = co_await ports_->check_grant(peer, 1);
  if (!session_ || session_->id != id) co_return;
  if (refused) co_return co_await end_session(R::revoked, true);
  co_await offer_camera(peer, id, session_->facing);
}

asio::awaitable<void> WebcamEngine::switch_camera(WebcamFacing facing) {
  if (!session_) co_return;
  if (session_->state == State::live_as_camera) {
    session_->control->facing.store(facing_code(facing));
    session_->control->key_frame_requested.store(true);
    co_return publish();
  }
  if (session_->state == State::live_as_viewer) {
    protocol::WebcamStep step = protocol::WebcamSwitch{facing};
    auto failed = co_await ports_->send_step(session_->peer, session_->id, std::move(step));
    if (failed) events_.error(*failed);
  }
}

asio::awaitable<void> WebcamEngine::refuse(DeviceId peer, SessionId id, WebcamStopReason reason) {
  protocol::WebcamStep step = protocol::WebcamStop{reason};
  (void)co_await ports_->send_step(peer, id, std::move(step));
}

asio::awaitable<void> WebcamEngine::on_request(DeviceId sender, SessionId id, const protocol::WebcamRequest& r) {
  if (auto d = recent_declines_.find(sender); d != recent_declines_.end()) {
    const Mono now = clock_.monotonic();
    if (!at_least(d->second, now, kDeclineQuiet) && now >= d->second) co_return;
  }
  auto host = ports_->host();
  if (!host || !host->can_capture()) co_return co_await refuse(sender, id, R::declined);
  auto refused = co_await ports_->check_grant(sender, 1);
  if (refused) co_return co_await refuse(sender, id, R::declined);
  if (session_ && !(session_->state == State::awaiting_consent && session_->peer == sender))
    co_return co_await refuse(sender, id, R::other_session);
  auto s = std::make_unique<Session>();
  s->state = State::awaiting_consent;
  s->peer = sender;
  s->id = id;
  s->facing = r.facing;
  s->since = clock_.monotonic();
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> WebcamEngine::on_offer(DeviceId sender, SessionId id, const protocol::WebcamOffer& o) {
  if (o.media_salt == o.feedback_salt) co_return;
  const bool answers_ours = session_ && session_->state == State::requesting && matches(sender, id);
  std::optional<WebcamStopReason> refusal;
  std::shared_ptr<hosts::VideoSink> sink;
  auto refused = co_await ports_->check_grant(sender, 0);
  if (refused) {
    refusal = R::declined;
  } else if (session_ && !answers_ours) {
    refusal = R::other_session;
  } else if (auto host = ports_->host(); !host) {
    refusal = R::no_virtual_camera;
  } else if (const uint8_t status = host->availability(); status != 0) {
    refusal = status == 2 ? R::virtual_camera_busy : R::no_virtual_camera;
  } else {
    std::string label = co_await ports_->peer_label(sender);
    if (label.empty()) label = kDefaultLabel;
    auto opened = host->open_sink(hosts::VideoParameters{kWidth, kHeight, kFps}, std::move(label));
    if (!opened || !*opened) {
      const uint32_t kind = opened ? 0 : opened.error().kind;
      refusal = kind == 2 ? R::virtual_camera_busy : kind == 3 ? R::decoder_failed : R::no_virtual_camera;
    } else {
      sink = std::move(*opened);
    }
  }
  if (refusal) {
    protocol::WebcamStep step = protocol::WebcamAnswer{false, *refusal};
    (void)co_await ports_->send_step(sender, id, std::move(step));
    // Our own request refused by this side: the session ends here, the peer already knows.
    if (answers_ours && session_ && matches(sender, id)) {
      session_.reset();
      co_await announce_stop(*refusal, WebcamRole::viewer, sender, id, false);
    }
    co_return;
  }
  // A session that started meanwhile (while the label or the sink was asked for) keeps its slot.
  if (session_ && !(session_->state == State::requesting && matches(sender, id))) {
    sink->close();
    co_return;
  }
  ensure_acceptor();
  auto s = std::make_unique<Session>();
  s->state = State::live_as_viewer;
  s->peer = sender;
  s->id = id;
  s->live_since_ms = wall_ms();
  s->stream_state = video::LiveStreamState::create(o.key, salt_value(o.media_salt), salt_value(o.feedback_salt));
  s->sink = std::move(sink);
  s->stats = std::make_shared<video::LiveVideoStats>();
  session_ = std::move(s);
  rates_ = video::VideoRates{};
  protocol::WebcamStep step = protocol::WebcamAnswer{true, R::unspecified};
  auto not_sent = co_await ports_->send_step(sender, id, std::move(step));
  if (not_sent) {
    if (matches(sender, id)) co_await end_session(R::peer_gone, false);
    co_return;
  }
  if (matches(sender, id)) publish();
}

asio::awaitable<void> WebcamEngine::on_answer(const protocol::WebcamAnswer& a) {
  std::unique_ptr<Session> s = std::move(session_);
  const DeviceId peer = s->peer;
  const SessionId id = s->id;
  if (!a.accepted) co_return co_await announce_stop(a.reason, WebcamRole::camera, peer, id, false);
  auto control = std::make_shared<hosts::EncoderControl>();
  control->target_bitrate.store(kStartBitrate);
  control->facing.store(facing_code(s->facing));
  auto [frames_tx, frames_rx] = async::mpsc::channel<hosts::EncodedFrame>(kFrameQueue);
  std::shared_ptr<hosts::WebcamCapture> capture;
  if (auto host = ports_->host())
    capture = host->open_capture(hosts::CaptureConfig{kWidth, kHeight, kFps, kStartBitrate}, facing_code(s->facing),
                                 std::move(frames_tx), control);
  if (!capture) co_return co_await announce_stop(R::camera_unavailable, WebcamRole::camera, peer, id, true);
  auto stream = co_await ports_->open_live(peer);
  if (!stream || !*stream) {
    control->stop.store(true);
    capture->close();
    co_return co_await announce_stop(R::peer_gone, WebcamRole::camera, peer, id, true);
  }
  auto stats = std::make_shared<video::LiveVideoStats>();
  live_stream::ResumeHooks hooks;
  auto ports = ports_;
  hooks.enabled = [ports] { return ports->session_resume(); };
  hooks.ensure_connected = [ports, peer] { return ports->ensure_connected(peer); };
  hooks.reopen = [ports, peer] { return ports->open_live(peer); };
  hooks.path_allows = [ports, peer] { return ports->path_allows(peer); };
  WriterArgs args{std::move(*stream),
                  id,
                  std::move(s->key),
                  salt_value(s->media_salt),
                  salt_value(s->feedback_salt),
                  std::move(frames_rx),
                  control,
                  stats,
                  std::move(hooks),
                  live_.first,
                  &clock_};
  s->state = State::live_as_camera;
  s->live_since_ms = wall_ms();
  s->capture = std::move(capture);
  s->control = std::move(control);
  s->stats = std::move(stats);
  s->write_task = async::spawn(executor_, write_video(std::move(args)));
  session_ = std::move(s);
  rates_ = video::VideoRates{};
  publish();
}

asio::awaitable<void> WebcamEngine::handle_step(DeviceId sender, SessionId id, protocol::WebcamStep step) {
  if (auto* r = std::get_if<protocol::WebcamRequest>(&step)) co_return co_await on_request(sender, id, *r);
  if (auto* o = std::get_if<protocol::WebcamOffer>(&step)) {
    co_await on_offer(sender, id, *o);
    base::secure_wipe(o->key.data(), o->key.size());
    co_return;
  }
  if (!matches(sender, id)) co_return;
  if (auto* a = std::get_if<protocol::WebcamAnswer>(&step)) {
    // An answer outside Offering is ignored: a live session ends only through its teardown.
    if (session_->state == State::offering) co_await on_answer(*a);
    co_return;
  }
  if (auto* st = std::get_if<protocol::WebcamStop>(&step)) co_return co_await end_session(st->reason, false);
  if (auto* sw = std::get_if<protocol::WebcamSwitch>(&step)) {
    if (session_->state == State::live_as_camera) co_await switch_camera(sw->facing);
  }
}

asio::awaitable<void> WebcamEngine::grant_revoked(DeviceId peer) {
  if (!session_ || session_->peer != peer) co_return;
  const State st = session_->state;
  if (st == State::awaiting_consent || st == State::offering || st == State::live_as_camera)
    co_await end_session(R::revoked, true);
}

void WebcamEngine::ensure_acceptor() {
  if (acceptor_ && !acceptor_->is_finished()) return;
  auto accept = ports_->listen_live();
  if (!accept) return;
  acceptor_ = async::spawn(executor_, accept_streams(std::move(*accept), live_.first));
}

void WebcamEngine::accept_stream(DeviceId peer, p2p::StreamPtr stream) {
  if (!session_ || session_->state != State::live_as_viewer || session_->peer != peer) {
    if (stream) stream->reset();
    return;
  }
  Session& s = *session_;
  if (s.read_task) s.read_task->abort();
  s.interrupted_since.reset();
  ReaderArgs args{std::move(stream), s.id, s.stream_state, s.sink, s.stats, live_.first, &clock_};
  s.read_task = async::spawn(executor_, read_video(std::move(args)));
}

asio::awaitable<void> WebcamEngine::on_live(WebcamLiveEvent& event) {
  if (auto* in = std::get_if<live_event::IncomingStream>(&event)) {
    accept_stream(in->peer, std::move(in->stream));
    co_return;
  }
  const auto& ended = std::get<live_event::Ended>(event);
  if (!session_ || session_->id != ended.session) co_return;
  if (ended.reason) co_return co_await end_session(*ended.reason, true);
  Session& s = *session_;
  if (s.interrupted_since) co_return;
  if (s.state == State::live_as_camera) s.interrupted_since = clock_.monotonic();
  if (s.state == State::live_as_viewer && (!s.read_task || s.read_task->is_finished()))
    s.interrupted_since = clock_.monotonic();
}

void WebcamEngine::poll_sink_status() {
  auto host = ports_->host();
  if (!host) return;
  const uint8_t status = host->availability();
  if (last_sink_status_ == status) return;
  last_sink_status_ = status;
  events_.sink_status(status);
}

asio::awaitable<void> WebcamEngine::tick() {
  if (session_) {
    const Mono now = clock_.monotonic();
    const uint64_t wall = wall_ms();
    const Session& s = *session_;
    std::optional<WebcamStopReason> timeout;
    switch (s.state) {
      case State::requesting:
        if (at_least(s.since, now, kRequestLimit)) timeout = R::consent_timed_out;
        break;
      case State::awaiting_consent:
        if (at_least(s.since, now, kConsentLimit)) timeout = R::consent_timed_out;
        break;
      case State::offering:
        if (at_least(s.since, now, kOfferLimit)) timeout = R::peer_gone;
        break;
      case State::live_as_camera: {
        const uint64_t fed = std::max(s.live_since_ms, s.stats->last_feedback_ms.load());
        const uint64_t sent = std::max(s.live_since_ms, s.stats->last_frame_ms.load());
        if (s.interrupted_since && at_least(*s.interrupted_since, now, kInterruptGrace)) timeout = R::peer_gone;
        else if (elapsed_ms(fed, wall) > kFeedbackLimitMs) timeout = R::peer_gone;
        else if (s.stats->frames.load() == 0 && elapsed_ms(s.live_since_ms, wall) > kFirstFrameLimitMs)
          timeout = R::camera_unavailable;
        else if (elapsed_ms(sent, wall) > kStallLimitMs) timeout = R::stalled;
        break;
      }
      case State::live_as_viewer: {
        const auto grace = ports_->session_resume() ? kInterruptGraceWithResume : kInterruptGrace;
        const uint64_t last = std::max(s.live_since_ms, s.stats->last_frame_ms.load());
        if (s.interrupted_since && at_least(*s.interrupted_since, now, grace)) timeout = R::peer_gone;
        else if (elapsed_ms(last, wall) > kStallLimitMs) timeout = R::stalled;
        break;
      }
    }
    if (timeout) {
      co_await end_session(*timeout, true);
    } else {
      if (s.state == State::live_as_camera || s.state == State::live_as_viewer)
        rates_.sample(now, s.stats->frames.load(), s.stats->bytes.load());
      publish();
    }
  }
  poll_sink_status();
}

asio::awaitable<void> WebcamEngine::stop() {
  co_await end_session(R::peer_gone, true);
  if (acceptor_) acceptor_->abort();
  acceptor_.reset();
}

}  // namespace korvane::webcam_service
