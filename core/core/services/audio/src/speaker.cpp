#include <korvane/audio_service/speaker.hpp>

#include <base/random.hpp>

#include <algorithm>
#include <limits>

namespace korvane::audio_service {

namespace {

using namespace std::chrono_literals;
using R = SpeakerStopReason;

constexpr auto kOfferLimit = 10s;
constexpr auto kSourceGrace = 2s;
constexpr auto kSpeakerGrace = 10s;
constexpr auto kSpeakerGraceWithoutResume = 2s;
constexpr uint64_t kPlayingShownMs = 3000;
constexpr uint64_t kAnswerLimitMs = 5000;
constexpr uint64_t kStallLimitMs = 10'000;

enum class State : uint8_t { offering, live_as_source, live_as_speaker };

}  // namespace

uint32_t speaker_depth_ms(uint64_t buffered_frames) {
  const uint64_t ms = buffered_frames / 48;
  return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(ms);
}

struct SpeakerEngine::Session {
  State state = State::offering;
  SessionId id{};
  DeviceId peer{};
  // Offering.
  Mono since{};
  base::SecretBytes key;
  audio::Salt salt{};
  // Live either way.
  std::optional<Mono> interrupted_since;
  // LiveAsSource.
  std::shared_ptr<LiveSendStats> send_stats;
  std::optional<async::JoinHandle<SendEnd>> send_task;
  std::shared_ptr<hosts::SpeakerCapture> capture;
  // LiveAsSpeaker.
  std::shared_ptr<hosts::SpeakerOutput> output;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  std::shared_ptr<LiveReceiveStats> receive_stats;
  std::optional<async::JoinHandle<void>> receive_task;
  uint64_t live_since_ms = 0;
  std::shared_ptr<ReceiverCrypto> crypto;

  // Releases what the session holds: its tasks, the capture and the output.
  void teardown() {
    if (send_task) send_task->abort();
    if (capture) capture->stop_capture();
    if (receive_task) receive_task->abort();
    if (output) output->close();
    send_task.reset();
    capture.reset();
    receive_task.reset();
    output.reset();
  }
};

SpeakerEngine::SpeakerEngine(asio::any_io_executor executor, std::shared_ptr<SpeakerPorts> ports, SpeakerSink& sink,
                             const base::Clock& clock)
    : executor_(std::move(executor)), ports_(std::move(ports)), sink_(sink), clock_(clock) {}

SpeakerEngine::~SpeakerEngine() {
  if (session_) session_->teardown();
  if (acceptor_) acceptor_->abort();
}

uint64_t SpeakerEngine::wall_ms() const {
  const int64_t ms = clock_.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

SpeakerView SpeakerEngine::view() const {
  SpeakerView v;
  if (!session_) return v;
  const Session& s = *session_;
  v.peer = s.peer;
  switch (s.state) {
    case State::offering:
      v.state = SpeakerPhase::offering;
      v.role = SpeakerRole::source;
      break;
    case State::live_as_source:
      v.state = SpeakerPhase::playing;
      v.role = SpeakerRole::source;
      v.stats.frames = s.send_stats->frames.load();
      break;
    case State::live_as_speaker: {
      const uint64_t last = std::max(s.live_since_ms, s.receive_stats->last_frame_ms.load());
      const uint64_t now = wall_ms();
      const uint64_t quiet = now > last ? now - last : 0;
      v.state = quiet < kPlayingShownMs ? SpeakerPhase::playing : SpeakerPhase::stalled;
      v.role = SpeakerRole::speaker;
      v.stats.frames = s.receive_stats->frames.load();
      std::lock_guard lock(s.jitter->lock);
      v.stats.underruns = s.jitter->buffer.counters().underruns;
      v.stats.depth_ms = speaker_depth_ms(s.jitter->buffer.length());
      break;
    }
  }
  return v;
}

void SpeakerEngine::publish() { sink_.view(view()); }

void SpeakerEngine::publish_stopped(SpeakerStopReason reason, DeviceId peer) {
  SpeakerView v;
  v.state = SpeakerPhase::stopped;
  v.reason = reason;
  v.peer = peer;
  sink_.view(v);
}

asio::awaitable<void> SpeakerEngine::end_session(SpeakerStopReason reason, bool tell) {
  if (!session_) co_return;
  std::unique_ptr<Session> s = std::move(session_);
  s->teardown();
  if (tell) {
    protocol::AudioStep step = protocol::AudioStop{reason};
    (void)co_await ports_->send_step(s->peer, s->id, std::move(step));
  }
  publish_stopped(reason, s->peer);
}

asio::awaitable<void> SpeakerEngine::answer(DeviceId peer, SessionId id, bool accepted, SpeakerStopReason reason) {
  protocol::AudioStep step = protocol::AudioAnswer{accepted, reason};
  (void)co_await ports_->send_step(peer, id, std::move(step));
}

asio::awaitable<void> SpeakerEngine::handle(SpeakerCommand command) {
  if (auto* start_cmd = std::get_if<speaker_command::Start>(&command)) co_return co_await start(start_cmd->peer);
  if (std::holds_alternative<speaker_command::Stop>(command)) {
    if (!session_) {
      publish();
      co_return;
    }
    co_await end_session(R::user, true);
    co_return;
  }
  if (std::holds_alternative<speaker_command::Get>(command)) {
    publish();
    co_return;
  }
  const auto& focus = std::get<speaker_command::Focus>(command);
  if (session_ && session_->state == State::live_as_speaker && session_->output)
    session_->output->set_unfocused(!focus.focused);
}

asio::awaitable<void> SpeakerEngine::start(DeviceId peer) {
  if (!ports_->user_present()) co_return sink_.error("permission_denied");
  if (!ports_->ready()) co_return sink_.error("not_initialized");
  if (peer == ports_->self()) co_return sink_.error("invalid_input");
  if (!ports_->host_installed()) co_return sink_.error("feature_unavailable");
  auto refused = co_await ports_->check_grant(peer);
  if (refused) co_return sink_.error(*refused);
  const bool relay = co_await ports_->relay_only(peer);
  if (relay) co_return sink_.error("needs_direct_path");

  if (session_) co_await end_session(R::other_session, true);
  base::SecretBytes key(audio::kKeySize);
  audio::Salt salt{};
  auto& random = base::system_random();
  if (!random.fill(key.span()) || !random.fill(salt)) co_return sink_.error("internal");
  auto id = base::uuid_v4();
  if (!id) co_return sink_.error("internal");

  protocol::AudioOffer o;
  std::copy(key.view().begin(), key.view().end(), o.key.begin());
  o.salt = salt;
  protocol::AudioStep step = o;
  base::secure_wipe(o.key.data(), o.key.size());
  auto failed = co_await ports_->send_step(peer, *id, std::move(step));
  if (failed) co_return sink_.error(*failed);
  auto s = std::make_unique<Session>();
  s->state = State::offering;
  s->since = clock_.monotonic();
  s->id = *id;
  s->peer = peer;
  s->key = std::move(key);
  s->salt = salt;
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> SpeakerEngine::on_offer(DeviceId sender, SessionId id, const protocol::AudioOffer& o) {
  if (!ports_->ready()) co_return co_await answer(sender, id, false, R::unavailable);
  auto granted = co_await ports_->peer_may_play(sender);
  if (!granted) co_return co_await answer(sender, id, false, R::unavailable);
  if (!*granted) co_return co_await answer(sender, id, false, R::declined);
  if (!ports_->host_installed()) co_return co_await answer(sender, id, false, R::unavailable);
  // A running session ends before the output is tried, so an offer this device then refuses
  // still ends it.
  if (session_) co_await end_session(R::other_session, true);
  auto jitter = std::make_shared<audio::SharedJitterBuffer>(audio::kSpeakerJitter, true);
  auto output = ports_->open_output(jitter);
  if (!output) co_return co_await answer(sender, id, false, R::unavailable);

  ensure_acceptor();
  auto s = std::make_unique<Session>();
  s->state = State::live_as_speaker;
  s->id = id;
  s->peer = sender;
  s->output = std::move(output);
  s->jitter = std::move(jitter);
  s->receive_stats = std::make_shared<LiveReceiveStats>();
  s->live_since_ms = wall_ms();
  s->crypto = std::make_shared<ReceiverCrypto>(audio::AudioFrameOpener(o.key, o.salt), std::nullopt);
  session_ = std::move(s);
  protocol::AudioStep step = protocol::AudioAnswer{true, R::unspecified};
  auto failed = co_await ports_->send_step(sender, id, std::move(step));
  if (failed) co_return co_await end_session(R::unavailable, false);
  publish();
}

asio::awaitable<void> SpeakerEngine::on_answer(const protocol::AudioAnswer& a) {
  std::unique_ptr<Session> s = std::move(session_);
  const DeviceId peer = s->peer;
  if (!a.accepted) {
    publish_stopped(a.reason, peer);
    co_return;
  }
  auto fail = [&]() -> asio::awaitable<void> {
    protocol::AudioStep step = protocol::AudioStop{R::unavailable};
    (void)co_await ports_->send_step(peer, s->id, std::move(step));
    publish_stopped(R::unavailable, peer);
  };
  std::string label = "KorVane device";
  if (ports_->ready()) label = co_await ports_->peer_label(peer);
  auto [chunks_tx, chunks_rx] = async::mpsc::channel<base::Bytes>(kCaptureQueue);
  std::shared_ptr<hosts::SpeakerCapture> capture;
  if (ports_->host_installed()) capture = ports_->open_capture(std::move(label), std::move(chunks_tx));
  if (!capture) co_return co_await fail();
  auto stream = co_await ports_->open_live(peer);
  if (!stream) {
    capture->stop_capture();
    co_return co_await fail();
  }
  auto stats = std::make_shared<LiveSendStats>();
  SendArgs args{*stream,
                s->id,
                std::make_shared<audio::AudioFrameSealer>(s->key.view(), s->salt),
                nullptr,
                std::move(chunks_rx),
                stats,
                live_.first,
                std::nullopt,
                &clock_};
  ResumeHooks hooks;
  auto ports = ports_;
  hooks.enabled = [ports] { return ports->session_resume(); };
  hooks.ensure_connected = [ports, peer] { return ports->ensure_connected(peer); };
  hooks.reopen = [ports, peer] { return ports->open_live(peer); };
  hooks.path_allows = [ports, peer] { return ports->path_allows(peer); };
  args.resume = std::move(hooks);
  s->key = base::SecretBytes();
  s->state = State::live_as_source;
  s->capture = std::move(capture);
  s->send_stats = stats;
  s->send_task = async::spawn(executor_, send_speaker(std::move(args)));
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> SpeakerEngine::handle_step(DeviceId sender, SessionId id, protocol::AudioStep step) {
  if (auto* o = std::get_if<protocol::AudioOffer>(&step)) {
    co_await on_offer(sender, id, *o);
    base::secure_wipe(o->key.data(), o->key.size());
    co_return;
  }
  if (!session_ || session_->id != id || session_->peer != sender) co_return;
  if (auto* a = std::get_if<protocol::AudioAnswer>(&step)) {
    // An answer outside Offering is ignored: a live session ends only through its teardown.
    if (session_->state == State::offering) co_await on_answer(*a);
    co_return;
  }
  if (auto* st = std::get_if<protocol::AudioStop>(&step)) co_await end_session(st->reason, false);
}

asio::awaitable<void> SpeakerEngine::grant_revoked(DeviceId peer) {
  if (session_ && session_->state == State::live_as_speaker && session_->peer == peer)
    co_await end_session(R::revoked, true);
}

void SpeakerEngine::ensure_acceptor() {
  if (acceptor_ && !acceptor_->is_finished()) return;
  auto accept = ports_->listen_live();
  if (!accept) return;
  acceptor_ = async::spawn(executor_, pump_incoming(std::move(*accept), live_.first));
}

void SpeakerEngine::accept_stream(DeviceId peer, p2p::StreamPtr stream) {
  if (!session_ || session_->state != State::live_as_speaker || session_->peer != peer) {
    stream->reset();
    return;
  }
  Session& s = *session_;
  if (s.receive_task) s.receive_task->abort();
  s.interrupted_since.reset();
  ReceiveArgs args{std::move(stream), s.id, s.crypto, s.jitter, s.receive_stats, live_.first, &clock_};
  s.receive_task = async::spawn(executor_, receive_speaker(std::move(args)));
}

asio::awaitable<void> SpeakerEngine::on_live(LiveAudioEvent& event) {
  if (auto* in = std::get_if<live_event::IncomingStream>(&event)) {
    accept_stream(in->peer, std::move(in->stream));
    co_return;
  }
  const auto& ended = std::get<live_event::Ended>(event);
  if (!session_ || session_->id != ended.session) co_return;
  Session& s = *session_;
  if (s.interrupted_since) co_return;
  if (s.state == State::live_as_source) s.interrupted_since = clock_.monotonic();
  if (s.state == State::live_as_speaker && (!s.receive_task || s.receive_task->is_finished()))
    s.interrupted_since = clock_.monotonic();
}

asio::awaitable<void> SpeakerEngine::tick() {
  if (!session_) co_return;
  const Mono now = clock_.monotonic();
  const uint64_t wall = wall_ms();
  const Session& s = *session_;
  std::optional<SpeakerStopReason> timeout;
  switch (s.state) {
    case State::offering:
      if (at_least(s.since, now, kOfferLimit)) timeout = R::unavailable;
      break;
    case State::live_as_source: {
      const uint64_t answered = s.send_stats->last_answer_ms.load();
      if (s.interrupted_since && at_least(*s.interrupted_since, now, kSourceGrace))
        timeout = R::unavailable;
      else if (answered != 0 && wall >= answered && wall - answered >= kAnswerLimitMs)
        timeout = R::unavailable;
      break;
    }
    case State::live_as_speaker: {
      const auto grace = ports_->session_resume() ? kSpeakerGrace : kSpeakerGraceWithoutResume;
      const uint64_t last = std::max(s.live_since_ms, s.receive_stats->last_frame_ms.load());
      if (s.interrupted_since && at_least(*s.interrupted_since, now, grace))
        timeout = R::unavailable;
      else if (wall >= last && wall - last >= kStallLimitMs)
        timeout = R::stalled;
      break;
    }
  }
  if (timeout)
    co_await end_session(*timeout, true);
  else
    publish();
}

asio::awaitable<void> SpeakerEngine::stop() {
  co_await end_session(R::unavailable, true);
  if (acceptor_) acceptor_->abort();
  acceptor_.reset();
}

}  // namespace korvane::audio_service
