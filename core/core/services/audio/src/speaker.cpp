/*
 * Plays one device's sound on another over the network and, beside that, pairs and connects the
 * two over Bluetooth. For the network, the source sends an offer with a key, the speaker opens its
 * output and answers, and the source then opens its capture and a stream that the speaker's
 * acceptor passes on. For Bluetooth, the asked device opens a pairing window and compares the
 * passkey relayed by the requester with the one its own agent reports. Both parts have separate
 * state, session_ and window_, and share the step handler, the live channel and tick. Peer steps
 * are tried as Bluetooth first, then against the session.
 */
#include <korvane/audio_service/speaker.hpp>

#include <base/random.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace korvane::audio_service {

namespace {

using namespace std::chrono_literals;
using R = SpeakerStopReason;

constexpr auto kOfferLimit = 10s;
constexpr auto kSourceGrace = 2s;
// The longer grace is for peers that may reopen a stream. Without session resume the speaker waits
// only kSpeakerGraceWithoutResume.
constexpr auto kSpeakerGrace = 10s;
constexpr auto kSpeakerGraceWithoutResume = 2s;
// Changes only the shown phase. After 3000 ms without a frame the speaker shows stalled, and at
// kStallLimitMs, 10000 ms, the session ends.
constexpr uint64_t kPlayingShownMs = 3000;
constexpr uint64_t kAnswerLimitMs = 5000;
constexpr uint64_t kStallLimitMs = 10'000;
// The pairing window's life, the agent's confirmation's wait before the local user is asked, and
// the sweep's period in ticks.
constexpr uint32_t kWindowSeconds = 120;
// The same 120 s as kWindowSeconds: the host gets seconds, while the engine and the peer work with
// milliseconds. Change both together.
constexpr uint64_t kWindowMs = 120'000;
constexpr auto kAskUserAfter = 10s;
constexpr uint64_t kSweepEvery = 5;
constexpr size_t kConfirmationQueue = 2;

using BtHostState = hosts::BluetoothSpeakerState;

// Converted by number, so the host's enum and the protocol's must keep matching values.
BluetoothState from_host(BtHostState s) { return static_cast<BluetoothState>(uint8_t(s)); }

// Forwards every question of the window's agent into the engine's live channel, until the window's
// channel closes or the live channel is gone.
asio::awaitable<void> watch_confirmations(async::mpsc::Receiver<hosts::PairingConfirmationRequest> questions,
                                          async::mpsc::Sender<LiveAudioEvent> live) {
  for (;;) {
    auto next = co_await questions.recv();
    if (!next) co_return;
    LiveAudioEvent event = live_event::Confirmation{std::move(*next)};
    auto sent = co_await live.send(std::move(event));
    if (!sent) co_return;
  }
}

enum class State : uint8_t { offering, live_as_source, live_as_speaker };

}  // namespace

// Counts 48 frames to the millisecond and rounds down: 4799 frames give 99 ms and 4800 give 100. A
// result too large for 32 bits is held at the maximum instead of wrapping round.
uint32_t speaker_depth_ms(uint64_t buffered_frames) {
  const uint64_t ms = buffered_frames / 48;
  return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(ms);
}

// One struct for every state, filled by group. view() and tick_session() dereference the stats,
// and for a speaker the jitter buffer, without a check, so they must be set before the session is
// stored as live.
struct SpeakerEngine::Session {
  State state = State::offering;
  SessionId id{};
  DeviceId peer{};
  // Offering.
  Mono since{};
  // Kept from the offer until the peer answers, then replaced by an empty one once the sealer has
  // been built.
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
  // Set for the speaker only, as the floor under the last frame's time, so the stall limit counts
  // from here until the first frame arrives.
  uint64_t live_since_ms = 0;
  std::shared_ptr<ReceiverCrypto> crypto;

  // Releases what the session holds: its tasks, the capture and the output, the host's undo of
  // each awaited.
  asio::awaitable<void> release(SpeakerPorts& ports) {
    if (send_task) send_task->abort();
    // The field is emptied before the wait, so a second release or a teardown meanwhile does not
    // stop the same capture again. The output below is handled alike.
    if (capture) co_await ports.stop_capture(std::exchange(capture, nullptr));
    if (receive_task) receive_task->abort();
    if (output) co_await ports.close_output(std::exchange(output, nullptr));
    send_task.reset();
    receive_task.reset();
  }
  // The same without waiting, for the engine's destruction.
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

// Brings together two passkeys that may arrive in either order: the one in the agent's question
// and the one the requester relays. Each arrival calls decide(), which does nothing until both are
// present.
struct SpeakerEngine::PairingWindow {
  struct Pending {
    hosts::PairingConfirmationRequest request;
    Mono since{};
  };
  std::optional<Pending> confirmation;
  std::optional<uint32_t> relayed;
  std::optional<hosts::BluetoothWindowCloser> handle;
  // Id of the request that opened the window. A relayed passkey must carry it and come from the
  // requester.
  SessionId request{};
  uint64_t closes_at_ms = 0;
  DeviceId requester{};
  // Set before the answer's follow-up work starts waiting, so that no second question or passkey
  // is taken while the window is still there.
  bool decided = false;
  // Set by tick_bluetooth() when the relayed passkey is slow to come. Until then, a DecidePairing
  // command is rejected.
  bool ask_user = false;
  std::optional<async::JoinHandle<void>> watch;
};

SpeakerEngine::SpeakerEngine(asio::any_io_executor executor, std::shared_ptr<SpeakerPorts> ports, SpeakerSink& sink,
                             const base::Clock& clock)
    : executor_(std::move(executor)), ports_(std::move(ports)), sink_(sink), clock_(clock) {}

// Nothing can be awaited here, so the session gets teardown() and the peer hears nothing. stop()
// tells the peer and closes the pairing window properly.
SpeakerEngine::~SpeakerEngine() {
  if (session_) session_->teardown();
  if (acceptor_) acceptor_->abort();
  if (window_ && window_->watch) window_->watch->abort();
}

// A negative clock reads as 0, since a direct cast would give a huge value and make every limit
// look passed.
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
      // Guards the unsigned subtraction. If the clock is set back, with the last frame at 50000
      // and now at 49000, quiet is 0 and not a wrapped, enormous number.
      const uint64_t quiet = now > last ? now - last : 0;
      v.state = quiet < kPlayingShownMs ? SpeakerPhase::playing : SpeakerPhase::stalled;
      v.role = SpeakerRole::speaker;
      v.stats.frames = s.receive_stats->frames.load();
      // The output and the receive task share this buffer, so both figures are taken under its
      // lock.
      std::lock_guard lock(s.jitter->lock);
      v.stats.underruns = s.jitter->buffer.counters().underruns;
      v.stats.depth_ms = speaker_depth_ms(s.jitter->buffer.length());
      break;
    }
  }
  return v;
}

void SpeakerEngine::publish() { sink_.view(view()); }

// Fills the view by hand, because view() returns the default one once the session has been
// detached.
void SpeakerEngine::publish_stopped(SpeakerStopReason reason, DeviceId peer) {
  SpeakerView v;
  v.state = SpeakerPhase::stopped;
  v.reason = reason;
  v.peer = peer;
  sink_.view(v);
}

asio::awaitable<void> SpeakerEngine::end_session(SpeakerStopReason reason, bool tell) {
  if (!session_) co_return;
  // Detached before the first wait, so nothing arriving meanwhile can end it twice. The peer is
  // told only after the capture and the output are closed, and a failed send does not hold back
  // the stopped view.
  std::unique_ptr<Session> s = std::move(session_);
  co_await s->release(*ports_);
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

// The command kinds are tried in turn and what remains must be Focus. A new kind needs a branch
// above that, or std::get throws.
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
  if (auto* o = std::get_if<speaker_command::OpenBluetooth>(&command)) co_return co_await open_bluetooth(o->peer);
  if (auto* c = std::get_if<speaker_command::ConnectBluetooth>(&command))
    co_return co_await connect_bluetooth(c->peer, c->connect);
  if (auto* r = std::get_if<speaker_command::RelayPasskey>(&command))
    co_return co_await relay_passkey(r->peer, r->passkey);
  if (auto* d = std::get_if<speaker_command::DecidePairing>(&command)) {
    // Accepted only once tick has put the question to the user. Before that the relayed passkey is
    // expected to settle it.
    if (!window_ || !window_->confirmation || !window_->ask_user) co_return sink_.error("invalid_input");
    co_return co_await decide(d->accept ? Decision::user_accept : Decision::user_refuse);
  }
  const auto& focus = std::get<speaker_command::Focus>(command);
  // Focus matters only while this device plays a peer's sound. In other states the command has no
  // effect.
  if (session_ && session_->state == State::live_as_speaker && session_->output)
    session_->output->set_unfocused(!focus.focused);
}

// Checks everything first, so a refusal leaves a running session and a Bluetooth link as they
// were. Only then are both ended and the offer made.
asio::awaitable<void> SpeakerEngine::start(DeviceId peer) {
  if (!ports_->user_present()) co_return sink_.error("permission_denied");
  if (!ports_->ready()) co_return sink_.error("not_initialized");
  if (peer == ports_->self()) co_return sink_.error("invalid_input");
  if (!ports_->host_installed()) co_return sink_.error("feature_unavailable");
  auto refused = co_await ports_->check_grant(peer);
  if (refused) co_return sink_.error(*refused);
  const bool relay = co_await ports_->relay_only(peer);
  if (relay) co_return sink_.error("needs_direct_path");
  co_await hand_over(peer);

  if (session_) co_await end_session(R::other_session, true);
  base::SecretBytes key(audio::kKeySize);
  audio::Salt salt{};
  auto& random = base::system_random();
  // The session that was running has already ended here, so a failure of the random source leaves
  // none and nothing is sent.
  if (!random.fill(key.span()) || !random.fill(salt)) co_return sink_.error("internal");
  auto id = base::uuid_v4();
  if (!id) co_return sink_.error("internal");

  protocol::AudioOffer o;
  std::copy(key.view().begin(), key.view().end(), o.key.begin());
  o.salt = salt;
  // The copy into the step must come before the wipe, or the peer would get a wiped key.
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
  // Must be the salt the offer carried: on_answer() builds the sealer from it and the speaker its
  // opener.
  s->salt = salt;
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> SpeakerEngine::on_offer(DeviceId sender, SessionId id, const protocol::AudioOffer& o) {
  if (!ports_->ready()) co_return co_await answer(sender, id, false, R::unavailable);
  // Three outcomes: an empty result means the grant could not be read and is answered as
  // unavailable, false as declined, and only true goes on.
  auto granted = co_await ports_->peer_may_play(sender);
  if (!granted) co_return co_await answer(sender, id, false, R::unavailable);
  if (!*granted) co_return co_await answer(sender, id, false, R::declined);
  if (!ports_->host_installed()) co_return co_await answer(sender, id, false, R::unavailable);
  // A running session ends before the output is tried, so an offer this device then refuses
  // still ends it.
  if (session_) co_await end_session(R::other_session, true);
  auto jitter = std::make_shared<audio::SharedJitterBuffer>(audio::kSpeakerJitter, true);
  auto output = co_await ports_->open_output(jitter);
  if (!output) co_return co_await answer(sender, id, false, R::unavailable);

  // The source opens its stream once it has the answer, so the acceptor and the live session must
  // both be in place before the answer is sent. Otherwise accept_stream() resets the stream.
  ensure_acceptor();
  auto s = std::make_unique<Session>();
  s->state = State::live_as_speaker;
  s->id = id;
  s->peer = sender;
  s->output = std::move(output);
  s->jitter = std::move(jitter);
  s->receive_stats = std::make_shared<LiveReceiveStats>();
  s->live_since_ms = wall_ms();
  // No heartbeat sealer is passed here, and on_answer() likewise passes a null heartbeat opener.
  // The two ends have to agree on this.
  s->crypto = std::make_shared<ReceiverCrypto>(audio::AudioFrameOpener(o.key, o.salt), std::nullopt);
  session_ = std::move(s);
  protocol::AudioStep step = protocol::AudioAnswer{true, R::unspecified};
  auto failed = co_await ports_->send_step(sender, id, std::move(step));
  // The send to the peer has just failed, so the session ends without trying to tell it.
  if (failed) co_return co_await end_session(R::unavailable, false);
  publish();
}

// Called only with a session in offering. It is held locally until it is live, so a refusal or
// failure on the way leaves no session, and nothing else can act on the half-built one.
asio::awaitable<void> SpeakerEngine::on_answer(const protocol::AudioAnswer& a) {
  std::unique_ptr<Session> s = std::move(session_);
  const DeviceId peer = s->peer;
  if (!a.accepted) {
    publish_stopped(a.reason, peer);
    co_return;
  }
  // Uses s by reference, so it may only be awaited before s is moved back into session_.
  auto fail = [&]() -> asio::awaitable<void> {
    protocol::AudioStep step = protocol::AudioStop{R::unavailable};
    (void)co_await ports_->send_step(peer, s->id, std::move(step));
    publish_stopped(R::unavailable, peer);
  };
  std::string label = "KorVane device";
  if (ports_->ready()) label = co_await ports_->peer_label(peer);
  auto [chunks_tx, chunks_rx] = async::mpsc::channel<base::Bytes>(kCaptureQueue);
  std::shared_ptr<hosts::SpeakerCapture> capture;
  // Without a host the capture stays null and takes the same failure path as one that could not be
  // opened.
  if (ports_->host_installed()) capture = co_await ports_->open_capture(std::move(label), std::move(chunks_tx));
  if (!capture) co_return co_await fail();
  auto stream = co_await ports_->open_live(peer);
  if (!stream) {
    // Not yet owned by the session, so it is stopped by hand before the failure is reported.
    co_await ports_->stop_capture(std::move(capture));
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
  // A local copy, so the hooks share ownership of the ports and do not point back to the engine.
  auto ports = ports_;
  hooks.enabled = [ports] { return ports->session_resume(); };
  hooks.ensure_connected = [ports, peer] { return ports->ensure_connected(peer); };
  hooks.reopen = [ports, peer] { return ports->open_live(peer); };
  hooks.path_allows = [ports, peer] { return ports->path_allows(peer); };
  args.resume = std::move(hooks);
  // Cleared only now that the sealer has been made from it. The session needs no key while live.
  s->key = base::SecretBytes();
  s->state = State::live_as_source;
  s->capture = std::move(capture);
  s->send_stats = stats;
  s->send_task = async::spawn(executor_, send_speaker(std::move(args)));
  session_ = std::move(s);
  publish();
}

// An offer may start a session and needs no match. Bluetooth steps carry ids of their own
// requests, so they are handled before the session's id is compared.
asio::awaitable<void> SpeakerEngine::handle_step(DeviceId sender, SessionId id, protocol::AudioStep step) {
  if (auto* o = std::get_if<protocol::AudioOffer>(&step)) {
    co_await on_offer(sender, id, *o);
    // Wiped after on_offer() is done, since it reads the key by reference.
    base::secure_wipe(o->key.data(), o->key.size());
    co_return;
  }
  if (co_await handle_bluetooth_step(sender, id, step)) co_return;
  if (!session_ || session_->id != id || session_->peer != sender) co_return;
  if (auto* a = std::get_if<protocol::AudioAnswer>(&step)) {
    // An answer outside Offering is ignored: a live session ends only through its teardown.
    if (session_->state == State::offering) co_await on_answer(*a);
    co_return;
  }
  if (auto* st = std::get_if<protocol::AudioStop>(&step)) co_await end_session(st->reason, false);
}

// Ends what the peer was allowed to do here: playing through this device, a pairing window it
// asked for, and a stored Bluetooth link. A session in which this device is the source goes on.
asio::awaitable<void> SpeakerEngine::grant_revoked(DeviceId peer) {
  if (session_ && session_->state == State::live_as_speaker && session_->peer == peer)
    co_await end_session(R::revoked, true);
  if (window_ && window_->requester == peer) co_await close_window();
  auto bt = ports_->bluetooth();
  if (!bt || !ports_->ready()) co_return;
  // Returns the address of the removed link, or nothing if there was none. The link goes from the
  // store first, and unpaired is reported even if the host calls below fail.
  auto address = co_await ports_->delete_link(peer);
  if (!address) co_return;
  (void)co_await bt->disconnect_device(*address);
  (void)co_await bt->remove_device(*address);
  co_await report_state(peer, std::nullopt, BluetoothState::unpaired);
}

asio::awaitable<void> SpeakerEngine::device_forgotten(std::string address) {
  auto bt = ports_->bluetooth();
  if (!bt) co_return;
  (void)co_await bt->disconnect_device(address);
  (void)co_await bt->remove_device(address);
}

// Keeps one acceptor across sessions and starts a new one only after the last has finished. If
// listening fails, the next offer tries again.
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
  // A new stream from the same peer replaces the old task but keeps the crypto, the jitter buffer
  // and the stats, so playback continues in the same session. Clearing the mark ends the grace
  // period.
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
  if (auto* c = std::get_if<live_event::Confirmation>(&event)) {
    co_await on_confirmation(std::move(c->request));
    co_return;
  }
  const auto& ended = std::get<live_event::Ended>(event);
  if (!session_ || session_->id != ended.session) co_return;
  Session& s = *session_;
  // The first interruption is the one that counts, so repeated events cannot stretch the grace.
  if (s.interrupted_since) co_return;
  if (s.state == State::live_as_source) s.interrupted_since = clock_.monotonic();
  // While a newer receive task is running, an end reported by the one it replaced is ignored.
  if (s.state == State::live_as_speaker && (!s.receive_task || s.receive_task->is_finished()))
    s.interrupted_since = clock_.monotonic();
}

asio::awaitable<void> SpeakerEngine::tick() {
  co_await tick_session();
  co_await tick_bluetooth();
}

asio::awaitable<void> SpeakerEngine::tick_session() {
  if (!session_) co_return;
  const Mono now = clock_.monotonic();
  const uint64_t wall = wall_ms();
  const Session& s = *session_;
  // Acted on after the switch, because ending the session destroys the object behind s.
  std::optional<SpeakerStopReason> timeout;
  switch (s.state) {
    case State::offering:
      if (at_least(s.since, now, kOfferLimit)) timeout = R::unavailable;
      break;
    case State::live_as_source: {
      // Zero stands for no answer yet, so this limit applies only after a first one. With an
      // answer at 20000, a tick at 24999 passes and one at 25000 ends the session. The comparison
      // before the subtraction keeps a clock set back from wrapping it.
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

// Ends the session first, while the peer can still be told, then stops taking streams and closes
// any pairing window, which refuses an open question.
asio::awaitable<void> SpeakerEngine::stop() {
  co_await end_session(R::unavailable, true);
  if (acceptor_) acceptor_->abort();
  acceptor_.reset();
  co_await close_window();
}

// The Bluetooth speaker link.

asio::awaitable<void> SpeakerEngine::report_state(DeviceId peer, std::optional<SessionId> id, BluetoothState state) {
  // Reports that answer no request get a fresh id. If none can be made, the peer is not told, but
  // the local view is still updated.
  if (!id) {
    if (auto fresh = base::uuid_v4()) id = *fresh;
  }
  if (id) {
    protocol::AudioStep step = protocol::BluetoothState{state};
    (void)co_await ports_->send_step(peer, *id, std::move(step));
  }
  BluetoothView v;
  v.peer = peer;
  v.state = state;
  sink_.bluetooth(v);
}

// The refusal carries the id of the request it answers, since the asking side compares it with its
// last request and its pending connect.
asio::awaitable<void> SpeakerEngine::refuse(DeviceId peer, SessionId id, SpeakerStopReason reason) {
  protocol::AudioStep step = protocol::AudioStop{reason};
  (void)co_await ports_->send_step(peer, id, std::move(step));
}

// The checks of a request this device sends: the foreground flag (an attended instant does not
// replace it), the peer's direction-0 grant (a store that cannot tell, or a core that is not
// initialized, counts as no grant) and the peer's understanding.
asio::awaitable<std::optional<std::string>> SpeakerEngine::bluetooth_checks(DeviceId peer) {
  if (!ports_->foreground()) co_return std::string("permission_denied");
  // Stays empty when the core is not ready, so it fails the test below just like a grant that
  // could not be read.
  std::optional<bool> granted;
  if (ports_->ready()) granted = co_await ports_->may_play_on(peer);
  if (!granted || !*granted) co_return std::string("permission_denied");
  auto understood = co_await ports_->understands(peer);
  if (!understood) co_return std::string("storage");
  if (!*understood) co_return std::string("incompatible_peer");
  co_return std::nullopt;
}

asio::awaitable<void> SpeakerEngine::open_bluetooth(DeviceId peer) {
  if (auto refused = co_await bluetooth_checks(peer)) co_return sink_.error(*refused);
  auto id = base::uuid_v4();
  if (!id) co_return sink_.error("internal");
  protocol::AudioStep step = protocol::BluetoothRequest{};
  if (auto failed = co_await ports_->send_step(peer, *id, std::move(step))) co_return sink_.error(*failed);
  // Remembered only after the send succeeds. The window, a passkey to relay and a refusal are all
  // checked against it, and a newer request to any peer replaces it.
  last_bluetooth_request_ = SentRequest{peer, *id};
  BluetoothView v;
  v.peer = peer;
  sink_.bluetooth(v);
}

asio::awaitable<void> SpeakerEngine::connect_bluetooth(DeviceId peer, bool connect) {
  // Disconnecting skips the checks, so a link can be taken down without the foreground or a grant.
  if (connect) {
    if (auto refused = co_await bluetooth_checks(peer)) co_return sink_.error(*refused);
  }
  SessionId id{};
  // Continues under the id of the last pairing request to this peer if there is one, otherwise
  // under a new one.
  if (last_bluetooth_request_ && last_bluetooth_request_->peer == peer) {
    id = last_bluetooth_request_->id;
  } else {
    auto fresh = base::uuid_v4();
    if (!fresh) co_return sink_.error("internal");
    id = *fresh;
  }
  // Set before the send waits, so a refusal that comes back quickly finds it. A disconnect clears
  // it, as there is no longer a connection to be refused.
  if (connect)
    pending_connect_ = SentRequest{peer, id};
  else
    pending_connect_.reset();
  protocol::AudioStep step = protocol::BluetoothConnect{connect};
  if (auto failed = co_await ports_->send_step(peer, id, std::move(step))) sink_.error(*failed);
}

asio::awaitable<void> SpeakerEngine::relay_passkey(DeviceId peer, uint32_t passkey) {
  // A passkey makes sense only for a window this device asked that peer to open.
  if (!last_bluetooth_request_ || last_bluetooth_request_->peer != peer) co_return sink_.error("invalid_input");
  protocol::AudioStep step = protocol::BluetoothPasskey{passkey};
  if (auto failed = co_await ports_->send_step(peer, last_bluetooth_request_->id, std::move(step)))
    sink_.error(*failed);
}

// The Bluetooth steps; false for a step the network session handles (a stop is seen here first,
// then by the session too).
asio::awaitable<bool> SpeakerEngine::handle_bluetooth_step(DeviceId sender, SessionId id, protocol::AudioStep& step) {
  if (std::holds_alternative<protocol::BluetoothRequest>(step)) {
    co_await on_window_request(sender, id);
    co_return true;
  }
  if (auto* w = std::get_if<protocol::BluetoothWindowOpen>(&step)) {
    // A window announced under another id is swallowed without being shown, so an old reply cannot
    // replace the current one.
    if (last_bluetooth_request_ && last_bluetooth_request_->peer == sender && last_bluetooth_request_->id == id) {
      BluetoothView v;
      v.peer = sender;
      v.window_closes_at_ms = w->closes_at_ms;
      v.adapter_address = w->adapter_address;
      sink_.bluetooth(v);
    }
    co_return true;
  }
  if (auto* p = std::get_if<protocol::BluetoothPasskey>(&step)) {
    if (window_ && window_->requester == sender && window_->request == id && !window_->decided) {
      // Stored even if the agent's question has not come yet. decide() then returns at once and
      // on_confirmation() calls it again later.
      window_->relayed = p->passkey;
      co_await decide(Decision::relayed);
    }
    co_return true;
  }
  if (auto* c = std::get_if<protocol::BluetoothConnect>(&step)) {
    co_await on_connect(sender, id, c->connect);
    co_return true;
  }
  // Not compared with any id, because the peer also reports changes that nobody asked for, under
  // fresh ids.
  if (auto* st = std::get_if<protocol::BluetoothState>(&step)) {
    BluetoothView v;
    v.peer = sender;
    v.state = st->state;
    sink_.bluetooth(v);
    co_return true;
  }
  if (auto* stop = std::get_if<protocol::AudioStop>(&step)) {
    // A connect reuses the id of the pairing request, so a stop can match both. The pending
    // connect is tested first and is shown as stopped. Only otherwise does the stop count against
    // the request.
    if (pending_connect_ && pending_connect_->peer == sender && pending_connect_->id == id) {
      pending_connect_.reset();
      publish_stopped(stop->reason, sender);
    } else if (last_bluetooth_request_ && last_bluetooth_request_->peer == sender &&
               last_bluetooth_request_->id == id) {
      BluetoothView v;
      v.peer = sender;
      sink_.bluetooth(v);
    }
  }
  co_return false;
}

asio::awaitable<void> SpeakerEngine::on_window_request(DeviceId peer, SessionId id) {
  auto bt = ports_->bluetooth();
  if (!bt) co_return co_await refuse(peer, id, R::unavailable);
  std::optional<bool> granted;
  if (ports_->ready()) granted = co_await ports_->peer_may_play(peer);
  if (!granted || !*granted) co_return co_await refuse(peer, id, R::declined);
  auto adapter = co_await bt->adapter_address();
  if (!adapter) co_return co_await refuse(peer, id, R::unavailable);
  // The second part of the reading is whether the adapter is on. If it is off, the requester gets
  // a state and not a refusal.
  if (!adapter->second) co_return co_await report_state(peer, id, BluetoothState::adapter_off);

  // Only one window exists at a time. The old one is closed after the checks, so a refused request
  // does not cost another peer its window.
  co_await close_window();
  auto [questions_tx, questions_rx] = async::mpsc::channel<hosts::PairingConfirmationRequest>(kConfirmationQueue);
  auto handle = co_await bt->open_window(kWindowSeconds, std::move(questions_tx));
  if (!handle) co_return co_await refuse(peer, id, R::unavailable);
  auto w = std::make_unique<PairingWindow>();
  w->handle.emplace(std::move(*handle));
  w->request = id;
  w->closes_at_ms = wall_ms() + kWindowMs;
  w->requester = peer;
  // Carries the agent's questions into the live channel, so they are handled by on_live() like
  // other events.
  w->watch = async::spawn(executor_, watch_confirmations(std::move(questions_rx), live_.first));
  window_ = std::move(w);
  // Copied because window_ may be replaced during the send. The smaller value matters only if the
  // clock moves back: opened at 1000000, the window closes at 1120000, but with a second reading
  // of 999000 the step says 1119000.
  const uint64_t closes = window_->closes_at_ms;

  // A second reading keeps the step within its 120 s of the message's creation.
  protocol::AudioStep step = protocol::BluetoothWindowOpen{adapter->first, std::min(closes, wall_ms() + kWindowMs)};
  (void)co_await ports_->send_step(peer, id, std::move(step));
  BluetoothView v;
  v.peer = peer;
  v.window_closes_at_ms = closes;
  sink_.bluetooth(v);
}

asio::awaitable<void> SpeakerEngine::on_confirmation(hosts::PairingConfirmationRequest request) {
  // One question per window: without a window, after a decision or with a question still pending,
  // the agent is refused immediately so that it does not wait.
  if (!window_ || window_->decided || window_->confirmation) {
    (void)request.reply.send(false);
    co_return;
  }
  window_->confirmation = PairingWindow::Pending{std::move(request), clock_.monotonic()};
  // Settles the question at once if the passkey was relayed earlier. Otherwise it waits for the
  // passkey or, after kAskUserAfter, for the user.
  co_await decide(Decision::relayed);
}

// Gives the single answer for a window, from matching passkeys or from the user, and then closes
// the window either way.
asio::awaitable<void> SpeakerEngine::decide(Decision source) {
  if (!window_ || !window_->confirmation) co_return;
  bool accept = source == Decision::user_accept;
  if (source == Decision::relayed) {
    if (!window_->relayed) co_return;
    // A question with 123456 is accepted if 123456 was relayed. With 123457 it is refused, and
    // that is final: the window closes and unpaired is reported.
    accept = window_->confirmation->request.passkey == *window_->relayed;
  }
  // Moved out and cleared before the reply, so close_window() finds no open question and does not
  // answer it a second time.
  auto question = std::move(window_->confirmation->request);
  window_->confirmation.reset();
  window_->decided = true;
  (void)question.reply.send(accept);
  // Copied now, because the window is gone by the time the result is reported.
  const DeviceId requester = window_->requester;
  const SessionId id = window_->request;

  bool stored = false;
  if (accept) {
    // The link is stored before the device is trusted, and a core that is not ready counts as not
    // stored.
    if (ports_->ready()) stored = co_await ports_->store_link(requester, question.address, wall_ms());
    // A bond that no stored link names would outlive every revocation: without the stored link
    // the pairing is forgotten again instead of trusted.
    if (auto bt = ports_->bluetooth()) {
      if (stored)
        (void)co_await bt->trust_device(question.address);
      else
        (void)co_await bt->remove_device(question.address);
    }
  }
  co_await close_window();
  co_await report_state(requester, id, stored ? BluetoothState::paired : BluetoothState::unpaired);
}

asio::awaitable<void> SpeakerEngine::close_window() {
  if (!window_) co_return;
  // Detached before the waits, so a second call finds no window. An open question is refused
  // before the host closes its side.
  std::unique_ptr<PairingWindow> w = std::move(window_);
  if (w->confirmation) (void)w->confirmation->request.reply.send(false);
  if (w->handle) co_await std::move(*w->handle).close();
  // Questions still queued behind the watch go with it, refused unanswered.
  if (w->watch) w->watch->abort();
}

asio::awaitable<void> SpeakerEngine::on_connect(DeviceId peer, SessionId id, bool connect) {
  auto bt = ports_->bluetooth();
  if (!bt || !ports_->ready()) co_return;
  auto address = co_await ports_->link_address(peer);
  // With no stored link there is nothing to connect or disconnect, and the peer learns that it is
  // unpaired.
  if (!address) co_return co_await report_state(peer, id, BluetoothState::unpaired);
  bool profile_ok = true;
  if (connect) {
    auto granted = co_await ports_->peer_may_play(peer);
    if (!granted || !*granted) co_return co_await refuse(peer, id, R::declined);
    // A network session with the same peer would carry sound beside the Bluetooth link, so it ends
    // before the profile is set.
    if (session_ && session_->peer == peer) co_await end_session(R::other_session, true);
    profile_ok = (co_await bt->set_audio_profile(*address)).has_value();
  } else {
    (void)co_await bt->disconnect_device(*address);
  }
  auto read = co_await bt->device_state(*address);
  // An unreadable state counts as paired: the link is stored, but no connection can be shown.
  const BluetoothState state = read ? from_host(*read) : BluetoothState::paired;
  // Still being only paired after a connect counts as failure even if the profile call succeeded.
  // The refusal goes first and clears the peer's pending connect, then the state follows.
  if (connect && (!profile_ok || state == BluetoothState::paired)) co_await refuse(peer, id, R::unavailable);
  co_await report_state(peer, id, state);
}

// Before this device offers its sound to the peer: a connected Bluetooth link with the peer is
// disconnected, so the peer does not hear this device both ways.
asio::awaitable<void> SpeakerEngine::hand_over(DeviceId peer) {
  auto bt = ports_->bluetooth();
  if (!bt || !ports_->ready()) co_return;
  auto address = co_await ports_->link_address(peer);
  if (!address) co_return;
  auto read = co_await bt->device_state(*address);
  // A link that is not connected needs no hand-over, and one that cannot be read is left alone.
  if (!read || (*read != BtHostState::connected && *read != BtHostState::streaming)) co_return;
  auto done = co_await bt->disconnect_device(*address);
  // Reported only if the disconnect worked, so the peer is not shown a state that was never
  // reached.
  if (done) co_await report_state(peer, std::nullopt, BluetoothState::paired);
}

asio::awaitable<void> SpeakerEngine::tick_bluetooth() {
  if (window_) {
    if (wall_ms() >= window_->closes_at_ms) {
      // Both are copied before close_window() destroys the window they come from.
      const DeviceId requester = window_->requester;
      const SessionId id = window_->request;
      co_await close_window();
      co_await report_state(requester, id, BluetoothState::unpaired);
    } else if (window_->confirmation && !window_->ask_user &&
               at_least(window_->confirmation->since, clock_.monotonic(), kAskUserAfter)) {
      // Makes sure the question is shown once and not on every tick. A passkey relayed after this
      // can still decide it, whichever comes first.
      window_->ask_user = true;
      BluetoothView v;
      v.peer = window_->requester;
      v.window_closes_at_ms = window_->closes_at_ms;
      v.confirm_passkey = window_->confirmation->request.passkey;
      sink_.bluetooth(v);
    }
  }
  auto bt = ports_->bluetooth();
  if (!bt) co_return;
  // Advances only while there is a Bluetooth host. Counts divisible by 5 sweep, and if the core is
  // not ready on such a tick, the sweep waits for the next one.
  const uint64_t count = sweep_counter_++;
  if (count % kSweepEvery == 0 && ports_->ready()) co_await sweep(*bt);
}

// Reports each linked device's state on the first sweep, then only its changes.
asio::awaitable<void> SpeakerEngine::sweep(hosts::BluetoothSpeakerHost& bt) {
  for (const DeviceId& device : co_await ports_->trusted_devices()) {
    auto address = co_await ports_->link_address(device);
    if (!address) continue;
    auto read = co_await bt.device_state(*address);
    // Skipped without touching the remembered state, so the next sweep tries the device again.
    if (!read) continue;
    const BluetoothState state = from_host(*read);
    auto seen = bluetooth_states_.find(device);
    if (seen != bluetooth_states_.end() && seen->second == state) continue;
    // Must be read before the assignment below, which overwrites the value that seen points to.
    const bool was_streaming = seen != bluetooth_states_.end() && seen->second == BluetoothState::streaming;
    // Recorded before the report is sent, so a report that fails is not repeated until the state
    // changes again.
    bluetooth_states_[device] = state;
    // Silence is checked only when streaming begins, which includes a device found streaming on
    // the first sweep. A failed reading gives no warning.
    if (state == BluetoothState::streaming && !was_streaming) {
      auto silent = co_await bt.output_silent();
      if (silent && *silent) sink_.output_silent(device);
    }
    co_await report_state(device, std::nullopt, state);
  }
}

}  // namespace korvane::audio_service
