/*
 * Runs at most one microphone session at a time, in which this device either lends its microphone
 * to a peer or listens to the peer's. A listener sends a request, the other side asks its user and
 * then sends an offer with a fresh key, and the listener opens a feed and answers. The answer
 * makes the microphone side open its capture and a live stream. User commands, peer steps, stream
 * events and ticks all act on the same session_, and its state decides which of them apply. Live
 * tasks report back through the live_ channel and shared stats, and tick turns silence or a broken
 * stream into an end.
 */
#include <korvane/audio_service/microphone.hpp>

#include <base/random.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace korvane::audio_service {

namespace {

using namespace std::chrono_literals;
using R = MicrophoneStopReason;

// Counted from the local refusal in handle(Decide). Until it has passed, further requests from
// that peer get no reply at all.
constexpr auto kDeclineQuiet = 30s;
// Outlasts kConsentLimit by 15 s, so the asked side's own timeout has time to reach the requester
// before the requester gives up by itself.
constexpr auto kRequestLimit = 45s;
constexpr auto kConsentLimit = 30s;
constexpr auto kOfferLimit = 10s;
constexpr auto kSenderGrace = 2s;
constexpr auto kListenerGrace = 10s;
constexpr auto kListenerGraceWithoutResume = 2s;
// Affects only what view() shows. The session itself ends at kStallLimitMs, so a stream can show
// as stalled and still recover.
constexpr uint64_t kLiveShownMs = 3000;
// Compared with a strict greater-than, so the limit bites at a full 5000 ms: with a last heartbeat
// at 10000, a tick at 14999 passes and one at 15000 ends the session. kStallLimitMs works the same
// way at 10000 ms.
constexpr uint64_t kHeartbeatLimitMs = 4999;
constexpr uint64_t kStallLimitMs = 9999;

enum class State : uint8_t { requesting, awaiting_consent, offering, live_as_microphone, live_as_listener };

}  // namespace

// One struct serves every state, and the groups below are filled only for the state they name.
// view() and tick() dereference send_stats or receive_stats and jitter without a check, so a
// session must have them before it is stored in a live state.
struct MicrophoneEngine::Session {
  State state = State::requesting;
  // Monotonic start of a waiting state, read by tick() only before the session is live. The live
  // limits use wall-clock milliseconds instead.
  Mono since{};
  SessionId id{};
  DeviceId peer{};
  // Offering.
  std::optional<audio::LiveAudioKey> key;
  // Live either way.
  std::optional<Mono> interrupted_since;
  // A floor under the timestamps in the stats: until a later frame or heartbeat is recorded, the
  // silence limits run from the moment the session went live.
  uint64_t live_since_ms = 0;
  bool paused = false;  // ours as microphone, the peer's as listener
  // LiveAsMicrophone.
  std::shared_ptr<MicrophoneCapture> capture;
  std::optional<async::JoinHandle<SendEnd>> send_task;
  std::shared_ptr<LiveSendStats> send_stats;
  // LiveAsListener.
  std::shared_ptr<ReceiverCrypto> crypto;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  std::shared_ptr<hosts::MicrophoneFeed> feed;
  std::shared_ptr<LiveReceiveStats> receive_stats;
  std::optional<async::JoinHandle<void>> receive_task;

  // Offering counts as microphone, because the offer is sent by the side whose sound will be
  // captured, whether it lends or was asked.
  MicRole role() const {
    return state == State::requesting || state == State::live_as_listener ? MicRole::listener : MicRole::microphone;
  }
};

MicrophoneEngine::MicrophoneEngine(asio::any_io_executor executor, std::shared_ptr<MicrophonePorts> ports,
                                   MicrophoneSink& sink, const base::Clock& clock)
    : executor_(std::move(executor)), ports_(std::move(ports)), sink_(sink), clock_(clock) {}

// A destructor cannot wait, so the session gets teardown() here and the peer is told nothing.
// stop() is the orderly way out and has to be awaited earlier.
MicrophoneEngine::~MicrophoneEngine() {
  if (session_) teardown(*session_);
  if (acceptor_) acceptor_->abort();
}

// A clock before the epoch reads as 0. Cast directly, a negative value would become a huge
// unsigned number and every wall-clock limit would seem to have passed.
uint64_t MicrophoneEngine::wall_ms() const {
  const int64_t ms = clock_.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

// The session id alone is not enough: a step with the right id from another device does not count
// as part of this session.
bool MicrophoneEngine::matches(DeviceId sender, SessionId id) const {
  return session_ && session_->id == id && session_->peer == sender;
}

std::optional<SessionId> MicrophoneEngine::new_session_id() {
  auto id = base::uuid_v4();
  if (!id) return std::nullopt;
  return *id;
}

// Builds a snapshot from session_ and the stats the live tasks update. Live or stalled is worked
// out at the time of the call, so it takes the repeated publish() from tick() for a silent stream
// to change on screen.
MicrophoneView MicrophoneEngine::view() const {
  MicrophoneView v;
  if (!session_) return v;
  const Session& s = *session_;
  v.role = s.role();
  v.peer = s.peer;
  v.session = s.id;
  switch (s.state) {
    case State::requesting: v.state = MicPhase::requesting; break;
    case State::awaiting_consent: v.state = MicPhase::awaiting_consent; break;
    case State::offering: v.state = MicPhase::offering; break;
    case State::live_as_microphone: {
      // With the session live since 100000 and a last frame at 105000, the view is live up to
      // 107999 and stalled from 108000. A pause hides both.
      const uint64_t last = std::max(s.live_since_ms, s.send_stats->last_frame_ms.load());
      v.state = s.paused ? MicPhase::paused : wall_ms() < last + kLiveShownMs ? MicPhase::live : MicPhase::stalled;
      v.stats.frames = s.send_stats->frames.load();
      v.stats.dropped = s.send_stats->dropped.load();
      v.stats.depth_ms = s.send_stats->peer_depth_ms.load();
      break;
    }
    case State::live_as_listener: {
      const uint64_t last = std::max(s.live_since_ms, s.receive_stats->last_frame_ms.load());
      v.state = s.paused ? MicPhase::paused : wall_ms() < last + kLiveShownMs ? MicPhase::live : MicPhase::stalled;
      v.stats.frames = s.receive_stats->frames.load();
      // The buffer is shared with the feed and the receive task. Both figures are read under one
      // lock, so they belong to the same moment.
      std::lock_guard lock(s.jitter->lock);
      v.stats.underruns = s.jitter->buffer.counters().underruns;
      v.stats.depth_ms = s.jitter->buffer.depth_ms();
      break;
    }
  }
  return v;
}

void MicrophoneEngine::publish() { sink_.view(view()); }

// Each handle is taken out of the session before the wait on it begins, so a second release or a
// teardown in the meantime finds it null and does not close it twice. Sound sources stop before
// their consumers: the capture before the send task, the receive task before the feed.
asio::awaitable<void> MicrophoneEngine::release(Session& s) {
  if (s.capture) co_await ports_->close_capture(std::exchange(s.capture, nullptr));
  if (s.send_task) s.send_task->abort();
  if (s.receive_task) s.receive_task->abort();
  if (s.feed) co_await ports_->close_feed(std::exchange(s.feed, nullptr));
  s.send_task.reset();
  s.receive_task.reset();
}

// The counterpart of release() for callers that cannot wait: it closes the capture and the feed
// directly rather than through the ports.
void MicrophoneEngine::teardown(Session& s) {
  if (s.capture) s.capture->close();
  if (s.send_task) s.send_task->abort();
  if (s.receive_task) s.receive_task->abort();
  if (s.feed) s.feed->close_feed();
  s.capture.reset();
  s.send_task.reset();
  s.receive_task.reset();
  s.feed.reset();
}

// Needs no session, since callers have usually detached it by now, hence the peer and id by value
// and a stopped view filled in by hand. A failed send is ignored, so the local stop is shown even
// when the peer cannot be reached.
asio::awaitable<void> MicrophoneEngine::announce_stop(MicrophoneStopReason reason, MicRole role, DeviceId peer,
                                                      SessionId id, bool tell) {
  if (tell) {
    protocol::MicrophoneStep step = protocol::MicrophoneStop{reason};
    (void)co_await ports_->send_step(peer, id, std::move(step));
  }
  MicrophoneView v;
  v.state = MicPhase::stopped;
  v.reason = reason;
  v.role = role;
  v.peer = peer;
  v.session = id;
  sink_.view(v);
}

asio::awaitable<void> MicrophoneEngine::end_session(MicrophoneStopReason reason, bool tell) {
  if (!session_) co_return;
  // Taken out before the first wait, so a call that comes in while the resources are being
  // released sees no session and cannot end this one again.
  std::unique_ptr<Session> s = std::move(session_);
  co_await release(*s);
  co_await announce_stop(reason, s->role(), s->peer, s->id, tell);
}

// Session_ is replaced only after the offer has been sent. On the consent path a failure therefore
// leaves the question open, and tick() ends it at kConsentLimit.
asio::awaitable<void> MicrophoneEngine::offer(SessionId id, DeviceId peer) {
  auto key = audio::LiveAudioKey::generate();
  if (!key) {
    sink_.error("internal");
    co_return;
  }
  protocol::MicrophoneOffer o;
  std::copy(key->key.view().begin(), key->key.view().end(), o.key.begin());
  o.media_salt = key->frame_salt;
  o.feedback_salt = key->heartbeat_salt;
  // The step takes its copy of the key before the wipe on the next line. Swapped, the peer would
  // receive a wiped key.
  protocol::MicrophoneStep step = o;
  base::secure_wipe(o.key.data(), o.key.size());
  auto failed = co_await ports_->send_step(peer, id, std::move(step));
  if (failed) {
    sink_.error(*failed);
    co_return;
  }
  auto s = std::make_unique<Session>();
  s->state = State::offering;
  s->since = clock_.monotonic();
  s->id = id;
  s->peer = peer;
  s->key = std::move(*key);
  session_ = std::move(s);
  publish();
}

// Each earlier branch returns, so the tail may assume a Request or a Lend. A new command kind
// needs its own branch above it, or std::get throws std::bad_variant_access.
asio::awaitable<void> MicrophoneEngine::handle(MicCommand command) {
  if (auto* c = std::get_if<mic_command::Stop>(&command)) {
    (void)c;
    if (!session_) {
      publish();
      co_return;
    }
    co_await end_session(R::user, true);
    co_return;
  }
  if (std::holds_alternative<mic_command::Get>(command)) {
    publish();
    if (last_sink_status_) sink_.sink_status(*last_sink_status_);
    co_return;
  }
  if (auto* d = std::get_if<mic_command::Decide>(&command)) {
    // The id must match the waiting request, so an answer to a question that a newer request has
    // replaced does nothing.
    if (!session_ || session_->state != State::awaiting_consent || session_->id != d->session) co_return;
    const DeviceId peer = session_->peer;
    const SessionId id = session_->id;
    if (!d->allow) {
      declines_[peer] = clock_.monotonic();
      session_.reset();
      co_await announce_stop(R::declined, MicRole::microphone, peer, id, true);
      co_return;
    }
    // The session stays in awaiting_consent here, so the user can decide again from the foreground
    // until the time limit.
    if (!ports_->foreground()) {
      sink_.error("permission_denied");
      co_return;
    }
    // Checked when the request came in and again now, because the grant may have changed while the
    // user was deciding.
    auto refused = co_await ports_->check_grant(peer, 1);
    if (refused) {
      co_await end_session(R::revoked, true);
      co_return;
    }
    co_await offer(id, peer);
    co_return;
  }
  if (auto* f = std::get_if<mic_command::CaptureFailed>(&command)) {
    // Reports that arrive once this device is no longer the microphone are dropped, so they cannot
    // end a listening session.
    if (session_ && (session_->state == State::offering || session_->state == State::live_as_microphone))
      co_await end_session(f->reason, true);
    co_return;
  }
  if (auto* p = std::get_if<mic_command::Paused>(&command)) {
    // An unchanged value is dropped too, so the peer hears of a pause only when it changes.
    if (!session_ || session_->state != State::live_as_microphone || session_->paused == p->paused) co_return;
    session_->paused = p->paused;
    protocol::MicrophoneStep step = protocol::MicrophonePause{p->paused};
    (void)co_await ports_->send_step(session_->peer, session_->id, std::move(step));
    publish();
    co_return;
  }

  // request_microphone and lend_microphone share their first checks.
  const bool lend = std::holds_alternative<mic_command::Lend>(command);
  const DeviceId peer = lend ? std::get<mic_command::Lend>(command).peer : std::get<mic_command::Request>(command).peer;
  if (!ports_->user_present()) co_return sink_.error("permission_denied");
  if (!ports_->ready()) co_return sink_.error("not_initialized");
  if (peer == ports_->self()) co_return sink_.error("invalid_input");
  if (!ports_->host_installed()) co_return sink_.error("feature_unavailable");
  if (lend && !ports_->can_capture()) co_return sink_.error("feature_unavailable");
  // The second argument is 1 where this device would be the microphone and 0 where it would
  // listen, here and in the other callers.
  auto refused = co_await ports_->check_grant(peer, lend ? 1 : 0);
  if (refused) co_return sink_.error(*refused);
  const bool relay = co_await ports_->relay_only(peer);
  if (relay) co_return sink_.error("needs_direct_path");
  // Only the listening side plays into the virtual microphone, so lending skips this. The result
  // is shown as a stopped view, not an error, and a running session is left alone.
  if (!lend && ports_->availability() != 0) {
    MicrophoneView v;
    v.state = MicPhase::stopped;
    v.reason = R::no_virtual_microphone;
    v.role = MicRole::listener;
    v.peer = peer;
    sink_.view(v);
    co_return;
  }
  // Ended only after every check has passed, so a refused command does not disturb the running
  // session. A failure after this point leaves no session.
  if (session_) co_await end_session(R::other_session, true);
  auto id = new_session_id();
  if (!id) co_return sink_.error("internal");
  if (lend) {
    // The lending user has already agreed by giving the command, so this goes straight to the
    // offer with no consent state.
    co_await offer(*id, peer);
    co_return;
  }
  protocol::MicrophoneStep step = protocol::MicrophoneRequest{};
  auto failed = co_await ports_->send_step(peer, *id, std::move(step));
  if (failed) co_return sink_.error(*failed);
  auto s = std::make_unique<Session>();
  s->state = State::requesting;
  s->since = clock_.monotonic();
  // The peer's offer comes back under this same id, which is how on_offer() knows that it answers
  // our request.
  s->id = *id;
  s->peer = peer;
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> MicrophoneEngine::on_request(DeviceId sender, SessionId id) {
  auto declined = declines_.find(sender);
  // With a refusal at 100 s, a request at 129 s is dropped silently and one at 130 s is handled
  // again.
  if (declined != declines_.end() && clock_.monotonic() - declined->second < kDeclineQuiet) co_return;
  // Captures the coroutine's parameters by reference, so it must be awaited inside this call.
  auto reply = [&](MicrophoneStopReason reason) -> asio::awaitable<void> {
    protocol::MicrophoneStep step = protocol::MicrophoneStop{reason};
    (void)co_await ports_->send_step(sender, id, std::move(step));
  };
  if (!ports_->host_installed() || !ports_->can_capture()) co_return co_await reply(R::declined);
  auto refused = co_await ports_->check_grant(sender, 1);
  if (refused) co_return co_await reply(R::declined);
  // A repeated request from the same peer replaces its earlier one: the wait starts afresh and a
  // decision must name the new id. Nothing needs releasing, as a session awaiting consent holds no
  // capture, feed or task.
  if (!session_ || (session_->state == State::awaiting_consent && session_->peer == sender)) {
    auto s = std::make_unique<Session>();
    s->state = State::awaiting_consent;
    s->since = clock_.monotonic();
    s->id = id;
    s->peer = sender;
    session_ = std::move(s);
    publish();
    co_return;
  }
  co_await reply(R::other_session);
}

// Takes the answer to our own request, or with no session running an unasked offer from a lending
// peer. The grant comes first, so a peer without one gets the same refusal whatever this device is
// doing.
asio::awaitable<void> MicrophoneEngine::on_offer(DeviceId sender, SessionId id, const protocol::MicrophoneOffer& o) {
  const bool ours = session_ && session_->state == State::requesting && matches(sender, id);
  std::optional<MicrophoneStopReason> refusal;
  auto refused = co_await ports_->check_grant(sender, 0);
  if (refused)
    refusal = R::declined;
  else if (!ours && session_)
    refusal = R::other_session;
  else if (!ports_->host_installed() || ports_->availability() != 0)
    refusal = R::no_virtual_microphone;

  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  std::shared_ptr<hosts::MicrophoneFeed> feed;
  if (!refusal) {
    jitter = std::make_shared<audio::SharedJitterBuffer>(audio::kMicrophoneJitter, false);
    std::string label = co_await ports_->peer_label(sender);
    // Opened before the answer is sent, so an accepted offer means the sound already has somewhere
    // to go.
    feed = co_await ports_->open_feed(jitter, std::move(label));
    if (!feed) refusal = R::no_virtual_microphone;
  }
  if (refusal) {
    protocol::MicrophoneStep step = protocol::MicrophoneAnswer{false, *refusal};
    (void)co_await ports_->send_step(sender, id, std::move(step));
    // Our request ends with this refusal. The answer has already told the peer, so no stop follows
    // it. A session with someone else stays untouched.
    if (ours) {
      session_.reset();
      co_await announce_stop(*refusal, MicRole::listener, sender, id, false);
    }
    co_return;
  }

  // The peer opens its stream as soon as it has our answer, so the acceptor must be running and
  // session_ must be live_as_listener before that answer leaves. Otherwise accept_stream() would
  // reset the stream.
  ensure_acceptor();
  auto s = std::make_unique<Session>();
  s->state = State::live_as_listener;
  s->id = id;
  s->peer = sender;
  s->live_since_ms = wall_ms();
  // Shared because each stream the peer reopens gets a new receive task, which has to continue
  // with the same opener and sealer.
  s->crypto = std::make_shared<ReceiverCrypto>(audio::AudioFrameOpener(o.key, o.media_salt, audio::kMicrophonePayload),
                                               audio::HeartbeatSealer(o.key, o.feedback_salt));
  s->jitter = std::move(jitter);
  s->feed = std::move(feed);
  s->receive_stats = std::make_shared<LiveReceiveStats>();
  if (session_) co_await release(*session_);  // our own request, answered by this offer
  session_ = std::move(s);
  protocol::MicrophoneStep step = protocol::MicrophoneAnswer{true, R::unspecified};
  auto failed = co_await ports_->send_step(sender, id, std::move(step));
  if (failed) {
    co_await end_session(R::peer_gone, false);
    co_return;
  }
  publish();
}

// Requires a session in offering with its key set, which handle_step() checks by state. The
// session is held locally and put back only once it is live, so each early return leaves none
// behind.
asio::awaitable<void> MicrophoneEngine::on_answer(const protocol::MicrophoneAnswer& a) {
  std::unique_ptr<Session> s = std::move(session_);
  const DeviceId peer = s->peer;
  const SessionId id = s->id;
  if (!a.accepted) {
    co_await announce_stop(a.reason, MicRole::microphone, peer, id, false);
    co_return;
  }
  if (!ports_->host_installed() || !ports_->ready()) {
    co_await announce_stop(R::microphone_unavailable, MicRole::microphone, peer, id, true);
    co_return;
  }
  // The capture writes into one end and the send task reads from the other. The queue is bounded
  // by kCaptureQueue.
  auto [chunks_tx, chunks_rx] = async::mpsc::channel<base::Bytes>(kCaptureQueue);
  auto capture = co_await ports_->open_capture(std::move(chunks_tx));
  if (!capture) {
    const auto reason = capture.error() == kCapturePermissionDenied ? R::permission_denied : R::microphone_unavailable;
    co_await announce_stop(reason, MicRole::microphone, peer, id, true);
    co_return;
  }
  auto stream = co_await ports_->open_live(peer);
  if (!stream) {
    // The session does not own the capture yet, so it has to be closed by hand here.
    co_await ports_->close_capture(std::move(*capture));
    co_await announce_stop(R::peer_gone, MicRole::microphone, peer, id, true);
    co_return;
  }
  auto stats = std::make_shared<LiveSendStats>();
  SendArgs args{*stream,
                id,
                std::make_shared<audio::AudioFrameSealer>(s->key->key.view(), s->key->frame_salt),
                std::make_shared<SharedHeartbeatOpener>(audio::HeartbeatOpener(s->key->key.view(), s->key->heartbeat_salt)),
                std::move(chunks_rx),
                stats,
                live_.first,
                std::nullopt,
                &clock_};
  // The hooks hold the shared ports and the peer by value, not the engine, so a send task can
  // still call them without reaching into the engine.
  ResumeHooks hooks;
  auto ports = ports_;
  hooks.enabled = [ports] { return ports->session_resume(); };
  hooks.ensure_connected = [ports, peer] { return ports->ensure_connected(peer); };
  hooks.reopen = [ports, peer] { return ports->open_live(peer); };
  hooks.path_allows = [ports, peer] { return ports->path_allows(peer); };
  args.resume = std::move(hooks);
  // Dropped only after the sealer and the heartbeat opener have been built from it.
  s->key.reset();
  s->state = State::live_as_microphone;
  s->capture = std::move(*capture);
  s->send_stats = stats;
  s->live_since_ms = wall_ms();
  s->send_task = async::spawn(executor_, send_microphone(std::move(args)));
  session_ = std::move(s);
  publish();
}

// Requests and offers may start a session, so they are handled before the match. The remaining
// steps need the session they name.
asio::awaitable<void> MicrophoneEngine::handle_step(DeviceId sender, SessionId id, protocol::MicrophoneStep step) {
  if (std::holds_alternative<protocol::MicrophoneRequest>(step)) co_return co_await on_request(sender, id);
  if (auto* o = std::get_if<protocol::MicrophoneOffer>(&step)) {
    co_await on_offer(sender, id, *o);
    // On_offer() reads the key by reference, so the wipe has to wait until it has finished.
    base::secure_wipe(o->key.data(), o->key.size());
    co_return;
  }
  if (!matches(sender, id)) co_return;
  if (auto* a = std::get_if<protocol::MicrophoneAnswer>(&step)) {
    // An answer outside Offering is ignored: a live session ends only through its teardown.
    if (session_->state == State::offering) co_await on_answer(*a);
    co_return;
  }
  // The peer has already stopped, so it is not told again. Otherwise two engines would answer each
  // other's stops.
  if (auto* st = std::get_if<protocol::MicrophoneStop>(&step)) co_return co_await end_session(st->reason, false);
  if (auto* p = std::get_if<protocol::MicrophonePause>(&step)) {
    if (session_->state != State::live_as_listener) co_return;
    session_->paused = p->paused;
    publish();
  }
}

asio::awaitable<void> MicrophoneEngine::grant_revoked(DeviceId peer) {
  if (!session_ || session_->peer != peer) co_return;
  const State st = session_->state;
  // Only the states in which this device is, or may become, the microphone are ended. A listening
  // session does not depend on this grant.
  if (st == State::awaiting_consent || st == State::offering || st == State::live_as_microphone)
    co_await end_session(R::revoked, true);
}

// One acceptor outlives single sessions and is started again only when it has finished. If
// listening fails, the next accepted offer tries again.
void MicrophoneEngine::ensure_acceptor() {
  if (acceptor_ && !acceptor_->is_finished()) return;
  auto accept = ports_->listen_live();
  if (!accept) return;
  acceptor_ = async::spawn(executor_, pump_incoming(std::move(*accept), live_.first));
}

void MicrophoneEngine::accept_stream(DeviceId peer, p2p::StreamPtr stream) {
  if (!session_ || session_->state != State::live_as_listener || session_->peer != peer) {
    stream->reset();
    return;
  }
  Session& s = *session_;
  // A second stream from the peer means it has reconnected: the new task replaces the old one, and
  // clearing the interruption below stops the grace period.
  if (s.receive_task) s.receive_task->abort();
  ReceiveArgs args{std::move(stream), s.id, s.crypto, s.jitter, s.receive_stats, live_.first, &clock_};
  s.receive_task = async::spawn(executor_, receive_microphone(std::move(args)));
  s.interrupted_since.reset();
}

asio::awaitable<void> MicrophoneEngine::on_live(LiveAudioEvent& event) {
  if (auto* in = std::get_if<live_event::IncomingStream>(&event)) {
    accept_stream(in->peer, std::move(in->stream));
    co_return;
  }
  // An ended stream only marks the time, and tick() ends the session once the grace has run out.
  // The first mark is kept, so repeated events do not extend it. For a listener, the end of a
  // replaced task is ignored while the newer one runs. Nothing here clears a sender's mark.
  const auto* ended = std::get_if<live_event::Ended>(&event);
  if (!ended || !session_ || session_->id != ended->session) co_return;
  Session& s = *session_;
  if (s.interrupted_since) co_return;
  if (s.state == State::live_as_microphone) s.interrupted_since = clock_.monotonic();
  if (s.state == State::live_as_listener && (!s.receive_task || s.receive_task->is_finished()))
    s.interrupted_since = clock_.monotonic();
}

asio::awaitable<void> MicrophoneEngine::tick() {
  const Mono now = clock_.monotonic();
  // Only chosen inside the switch and acted on after it, because end_session() destroys the
  // session that s refers to.
  std::optional<MicrophoneStopReason> timeout;
  if (session_) {
    const Session& s = *session_;
    const uint64_t wall = wall_ms();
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
      case State::live_as_microphone: {
        const auto& st = *s.send_stats;
        // The order picks the reason. Live since 100000 with heartbeats arriving but no frame ever
        // sent, the session ends at 105000 as microphone_unavailable instead of waiting for the
        // longer stall limit. With the heartbeats missing as well, peer_gone wins.
        if (s.interrupted_since && at_least(*s.interrupted_since, now, kSenderGrace))
          timeout = R::peer_gone;
        else if (wall > std::max(s.live_since_ms, st.last_heartbeat_ms.load()) + kHeartbeatLimitMs)
          timeout = R::peer_gone;
        else if (st.frames.load() == 0 && wall > s.live_since_ms + kHeartbeatLimitMs)
          timeout = R::microphone_unavailable;
        else if (wall > std::max(s.live_since_ms, st.last_frame_ms.load()) + kStallLimitMs)
          timeout = R::stalled;
        break;
      }
      case State::live_as_listener: {
        // The longer grace applies only where sessions can resume, to give the peer time to open a
        // new stream.
        const auto grace = ports_->session_resume() ? kListenerGrace : kListenerGraceWithoutResume;
        if (s.interrupted_since && at_least(*s.interrupted_since, now, grace))
          timeout = R::peer_gone;
        else if (wall > std::max(s.live_since_ms, s.receive_stats->last_frame_ms.load()) + kStallLimitMs)
          timeout = R::stalled;
        break;
      }
    }
  }
  if (timeout)
    co_await end_session(*timeout, true);
  else if (session_)
    publish();
  if (ports_->host_installed()) {
    const uint8_t status = ports_->availability();
    // An empty optional differs from every value, so the first tick reports the status and later
    // ones only its changes.
    if (status != last_sink_status_) {
      last_sink_status_ = status;
      sink_.sink_status(status);
    }
  }
}

asio::awaitable<void> MicrophoneEngine::stop() {
  co_await end_session(R::peer_gone, true);
  if (acceptor_) acceptor_->abort();
  acceptor_.reset();
}

}  // namespace korvane::audio_service
