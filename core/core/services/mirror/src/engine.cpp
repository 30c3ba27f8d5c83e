/*
 * Runs at most one mirror session at a time, on the viewing or the shown side. Commands, the
 * peer's steps, notices from spawned tasks and a periodic tick all act on session_ and then
 * publish a view of it. The viewing side moves through requesting, needs_viewer and viewing; the
 * shown side through awaiting_consent, awaiting_projection, offering and sharing. The tasks that
 * carry picture and input report back through the notice queue, tagged with the session id or the
 * peer, so that what belongs to an earlier session can be told apart. Several handlers compare the
 * session again after a co_await before they write to it.
 */
#include <korvane/mirror_service/engine.hpp>

#include <korvane/input/gesture.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/transport_quic/live.hpp>

#include <async/watch.hpp>

#include <base/random.hpp>

#include <algorithm>
#include <limits>

namespace korvane::mirror_service {

namespace {

using namespace std::chrono_literals;
using protocol::MirrorAnswer;
using protocol::MirrorControlChanged;
using protocol::MirrorOffer;
using protocol::MirrorRequest;
using protocol::MirrorStop;

const std::string kScreen(transport_quic::kScreenProtocol);
const std::string kInput(transport_quic::kInputProtocol);

// A negative clock reading becomes 0. Cast directly, -1 would turn into the largest uint64_t and
// upset the elapsed-time comparisons in view() and tick().
uint64_t wall_ms(const base::Clock& clock) {
  const int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

// Truncates, so 1.9 s counts as 1 and a limit of 2 is reached only after two full seconds.
int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The first byte is the lowest: 01 02 00 00 gives 0x0201, which is 513. salt_bytes is the exact
// inverse, so both peers get the same number whatever their byte order. Each byte is widened
// before the shift, which keeps the top one out of the sign bit of an int.
uint32_t salt_value(const protocol::Salt4& s) {
  return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
}
protocol::Salt4 salt_bytes(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Every phase not named here counts as the shown side, so a new viewing phase must be added to the
// list or its views and stops will carry the wrong role.
Role role_of(Phase p) {
  switch (p) {
    case Phase::idle: return Role::none;
    case Phase::requesting:
    case Phase::needs_viewer:
    case Phase::viewing: return Role::viewer;
    default: return Role::shown;
  }
}

bool shown_side_phase(Phase p) {
  return p == Phase::awaiting_consent || p == Phase::awaiting_projection || p == Phase::offering ||
         p == Phase::sharing;
}


// Looks at the current value before waiting, so a window that was ready before the task started is
// not missed. If the watched state goes away first, no notice is sent and the needs_viewer limit
// in tick() ends the session.
asio::awaitable<void> watch_window(async::watch::Receiver<bool> state, async::mpsc::Sender<Notice> notices,
                                   SessionId id) {
  for (;;) {
    if (state.get()) {
      Notice ready = notice::ViewerReady{id};
      (void)co_await notices.send(std::move(ready));
      co_return;
    }
    auto changed = co_await state.changed();
    if (!changed) co_return;
  }
}

// Runs independently of any session and knows only the peer of each stream; accept_screen_stream
// and accept_input_stream decide whether the stream is wanted. The loop ends when the acceptor or
// the notice queue is finished, after which the listen functions can spawn it again.
asio::awaitable<void> accept_streams(MirrorPorts::Acceptor accept, async::mpsc::Sender<Notice> notices, bool input) {
  for (;;) {
    auto next = co_await accept();
    if (!next) co_return;
    Notice arrived = input ? Notice(notice::InputStream{next->first, std::move(next->second)})
                           : Notice(notice::ScreenStream{next->first, std::move(next->second)});
    auto sent = co_await notices.send(std::move(arrived));
    if (!sent) co_return;
  }
}

asio::awaitable<void> run_reader(ReaderArgs args, async::mpsc::Sender<Notice> notices) {
  // Copied first, because args is moved into the reader and the notice needs the id after the
  // reader has ended.
  const SessionId id = args.session;
  auto reading = read_video(std::move(args));
  ReaderEnd end = co_await std::move(reading);
  if (end.silent) co_return;
  Notice ended = notice::LiveEnded{id, end.reason};
  (void)co_await notices.send(std::move(ended));
}

// The input tasks report their end as control ended; a stream of another session says nothing.
asio::awaitable<void> run_viewer_input(ViewerInputArgs args, async::mpsc::Sender<Notice> notices) {
  const SessionId id = args.session;
  auto sending = send_events(std::move(args));
  co_await std::move(sending);
  Notice ended = notice::ControlEnded{id};
  (void)co_await notices.send(std::move(ended));
}

asio::awaitable<void> run_shown_input(ShownInputArgs args, async::mpsc::Sender<Notice> notices) {
  const SessionId id = args.session;
  auto receiving = receive_events(std::move(args));
  const InputEnd end = co_await std::move(receiving);
  if (end.silent) co_return;
  Notice ended = notice::ControlEnded{id};
  (void)co_await notices.send(std::move(ended));
}

// The reason the sender ended is dropped on purpose of the notice's form: LiveEnded goes out
// without a stop reason, on_notice then sets resume_mark, and tick() ends the session as peer_gone
// two seconds later.
asio::awaitable<void> run_sender(SenderArgs args, async::mpsc::Sender<Notice> notices) {
  const SessionId id = args.session;
  auto writing = write_video(std::move(args));
  (void)co_await std::move(writing);
  Notice ended = notice::LiveEnded{id, std::nullopt};
  (void)co_await notices.send(std::move(ended));
}

}  // namespace

// The state of one session; a null session_ means idle. The parts are filled in as the phases are
// reached, so any pointer or optional may be empty, and close_live goes by the phase to know which
// ones need stopping.
struct MirrorEngine::Session {
  Phase phase = Phase::idle;
  SessionId id{};
  DeviceId peer{};
  // Start of the current phase rather than of the session: it is set again on entering
  // awaiting_projection and offering, so the limits in tick() count from there.
  Mono started{};
  // wants_control is what this side asked for while requesting. control begins on the shown side
  // as a wish that the grant permits, is narrowed by the user's decision, and later says whether
  // the session has control.
  bool wants_control = false;
  bool control = false;
  // The offer: held in Offering and NeedsViewer; its key wiped when the session is dropped.
  base::SecretBytes key;
  // Fixed order on both sides: media, feedback, input, status. The first two go with the screen
  // stream and the last two with the input stream.
  std::array<uint32_t, 4> salts{};
  uint32_t width = 0, height = 0, fps = 0;
  // Live parts.
  std::shared_ptr<hosts::MirrorWindowHandle> window;
  std::optional<async::JoinHandle<void>> watcher, reader, sender;
  std::shared_ptr<video::LiveStreamState> stream_state;
  std::shared_ptr<video::LiveVideoStats> stats;
  uint64_t live_since_ms = 0;
  // Set when a picture task ended without a stop reason. On the viewing side a new screen stream
  // clears it; if it stays set, tick() ends the session after the grace time.
  std::optional<Mono> resume_mark;
  std::shared_ptr<CaptureControl> capture_control;
  std::shared_ptr<CaptureHandle> capture;
  // Input: the display size the shown side's pointers are placed on; the input keys (a copy of
  // the session key, wiped when dropped) while control can still start; a viewer's input stream
  // that arrived while Offering; the shown side's open input channel; the one input task a
  // session runs (there is no second).
  uint32_t display_width = 0, display_height = 0;
  std::optional<InputChannel> input_keys;
  p2p::StreamPtr parked_input;
  std::shared_ptr<input::InputShared> input_state;
  std::shared_ptr<InputHandle> input_handle;
  std::optional<async::JoinHandle<void>> input_task;
  bool input_started = false;
};

MirrorEngine::MirrorEngine(asio::any_io_executor executor, std::shared_ptr<MirrorPorts> ports, MirrorSink& sink,
                           const base::Clock& clock)
    : executor_(std::move(executor)), ports_(std::move(ports)), sink_(sink), clock_(clock) {}

// A destructor cannot await, so the peer is not told and no stopped view is published. An owner
// that wants both has to await stop() first.
MirrorEngine::~MirrorEngine() {
  if (session_) close_live(*session_, MirrorStopReason::peer_gone);
  if (screen_listener_) screen_listener_->abort();
  if (input_listener_) input_listener_->abort();
}

Phase MirrorEngine::phase() const { return session_ ? session_->phase : Phase::idle; }

// Both must agree: a step that names the right session but comes from another device is ignored.
bool MirrorEngine::matches(DeviceId sender, SessionId id) const {
  return session_ && session_->id == id && session_->peer == sender;
}

SessionId MirrorEngine::new_session_id() {
  auto id = base::uuid_v4();
  if (id) return *id;
  SessionId fallback{};
  (void)base::random_fill(fallback);
  // Gives the random bytes the version and variant marks of a version 4 UUID: in byte 6, 0xAB
  // becomes 0x4B, and in byte 8, 0xFF becomes 0xBF.
  fallback[6] = uint8_t((fallback[6] & 0x0f) | 0x40);
  fallback[8] = uint8_t((fallback[8] & 0x3f) | 0x80);
  return fallback;
}

MirrorView MirrorEngine::view() const {
  MirrorView v;
  if (!session_) return v;
  const Session& s = *session_;
  v.role = role_of(s.phase);
  v.peer = s.peer;
  v.session = s.id;
  switch (s.phase) {
    case Phase::idle: break;
    case Phase::requesting: v.state = ViewState::requesting, v.wants_control = s.wants_control; break;
    // Before the user has decided, control is still a request, so it is shown as wants_control;
    // from the next phase on it is shown as control.
    case Phase::awaiting_consent: v.state = ViewState::awaiting_consent, v.wants_control = s.control; break;
    case Phase::awaiting_projection: v.state = ViewState::awaiting_projection, v.control = s.control; break;
    case Phase::offering: v.state = ViewState::offering, v.control = s.control; break;
    case Phase::needs_viewer: v.state = ViewState::needs_viewer, v.control = s.control; break;
    case Phase::sharing:
    case Phase::viewing: {
      // While sharing, control is real only if the host took the input state, so that pointer is
      // the answer here. The viewing side has no such state and goes by its flag.
      v.control = s.phase == Phase::sharing ? s.input_state != nullptr : s.control;
      if (s.phase == Phase::sharing && s.input_state) {
        const auto flags = input::status_flags(*s.input_state);
        v.locked = flags.locked;
        v.typing = flags.typing;
      }
      const uint64_t now = wall_ms(clock_);
      // Counting from the later of the last frame and the start of the live phase gives a session
      // without frames its full time. Started at 10000 with no frame, it is live at 12999 and
      // stalled at 13000. The test now > last keeps the unsigned subtraction from wrapping when
      // the wall clock steps back.
      const uint64_t last = std::max(s.stats ? s.stats->last_frame_ms.load() : 0, s.live_since_ms);
      v.state = now > last && now - last > 2999 ? ViewState::stalled : ViewState::live;
      if (s.stats) {
        v.stats.frames = s.stats->frames.load();
        v.stats.dropped = s.stats->dropped.load();
        v.stats.lag_ms = s.stats->lag_ms.load();
      }
      // The rates are computed in tick(), so views published between two ticks repeat the last
      // sample.
      v.stats.fps = sample_.fps;
      v.stats.kbps = sample_.kbps;
      v.stats.width = s.width;
      v.stats.height = s.height;
      break;
    }
  }
  return v;
}

void MirrorEngine::publish() { sink_.view(view()); }

// For a refusal before a session exists. It only sends a view, without a session id, and leaves
// session_ as it is, so a session already running goes on.
void MirrorEngine::publish_refused(MirrorStopReason reason, Role role, DeviceId peer) {
  MirrorView v;
  v.state = ViewState::stopped;
  v.reason = reason;
  v.role = role;
  v.peer = peer;
  sink_.view(v);
}

asio::awaitable<std::optional<MirrorProfile>> MirrorEngine::profile_for(DeviceId peer) {
  const uint8_t kind = co_await ports_->path_kind(peer);
  // Kind 0, or a peer the transport does not list, takes the direct profile; the profile of the
  // other path classes is absent, and a relayed path has none.
  if (kind == 0 || kind == 4) co_return direct_;
  co_return std::nullopt;
}

// Closes the shared state before aborting the task that feeds it, then stops the host's handle,
// and only then drops the references. Each part may be missing, so a second call does nothing.
void MirrorEngine::close_input(Session& s) {
  if (s.input_state) input::close(*s.input_state);
  if (s.input_task) s.input_task->abort();
  s.input_task.reset();
  if (s.input_handle) s.input_handle->stop();
  s.input_handle.reset();
  s.input_state.reset();
  s.input_keys.reset();
}

// Must run while s.phase still names the phase being left, since that picks the parts to stop. The
// phases without a case have no task, window or capture of their own.
void MirrorEngine::close_live(Session& s, MirrorStopReason reason) {
  if (s.parked_input) s.parked_input->reset();
  s.parked_input.reset();
  switch (s.phase) {
    case Phase::sharing:
      // Raised before the sender is aborted and the capture stopped, so a holder of the shared
      // control block can see that the session is over.
      if (s.capture_control) s.capture_control->stopped.store(true);
      close_input(s);
      if (s.sender) s.sender->abort();
      if (s.capture) s.capture->stop();
      break;
    case Phase::needs_viewer:
      if (s.watcher) s.watcher->abort();
      if (s.window) s.window->end_window(uint8_t(reason));
      break;
    case Phase::viewing:
      if (s.reader) s.reader->abort();
      if (s.input_task) s.input_task->abort();
      if (s.window) s.window->end_window(uint8_t(reason));
      break;
    default: break;
  }
}

// Takes plain values because the session is already gone when it runs. A failed send is ignored:
// the stop holds here whether or not the peer hears of it, and the view follows once the attempt
// is over.
asio::awaitable<void> MirrorEngine::finish_stop(SessionId id, DeviceId peer, Role role, MirrorStopReason reason,
                                                bool notify_peer) {
  if (notify_peer) {
    protocol::MirrorStep stop = MirrorStop{reason};
    (void)co_await ports_->send_step(peer, id, stop);
  }
  MirrorView v;
  v.state = ViewState::stopped;
  v.reason = reason;
  v.role = role;
  v.peer = peer;
  v.session = id;
  sink_.view(v);
}

asio::awaitable<void> MirrorEngine::end_session(MirrorStopReason reason, bool notify_peer) {
  // Detached before anything else, so whatever runs during the awaits below finds no session and
  // cannot end this one twice.
  std::unique_ptr<Session> s = std::move(session_);
  if (!s) co_return;
  close_live(*s, reason);
  sample_ = video::VideoRates{};
  const SessionId id = s->id;
  const DeviceId peer = s->peer;
  const Role role = role_of(s->phase);
  // Dropped before the send, so the key material does not stay in memory while the peer is being
  // reached.
  s.reset();
  co_await finish_stop(id, peer, role, reason, notify_peer);
}

asio::awaitable<void> MirrorEngine::drop_control(bool notify_peer) {
  if (!session_) co_return;
  Session& s = *session_;
  switch (s.phase) {
    case Phase::offering:
    // Nothing runs yet, so clearing the flag is enough. on_answer then skips the input state, and
    // an input stream that was already parked is reset by accept_input_stream.
    case Phase::awaiting_projection: s.control = false; co_return;
    case Phase::sharing:
      // This test makes the drop happen once: closing the input removes the state, so a
      // ControlEnded notice that comes later returns here without telling the peer again. The
      // viewing case does the same with its flag.
      if (!s.input_state) co_return;
      close_input(s);
      s.control = false;
      break;
    case Phase::viewing:
      if (!s.control) co_return;
      s.control = false;
      if (s.input_task) s.input_task->abort();
      s.input_task.reset();
      s.input_keys.reset();
      if (s.window) s.window->send_notice();
      break;
    default: co_return;
  }
  const SessionId id = s.id;
  const DeviceId peer = s.peer;
  if (notify_peer) {
    protocol::MirrorStep changed = MirrorControlChanged{false};
    (void)co_await ports_->send_step(peer, id, changed);
  }
  publish();
}

// The listener is kept from one session to the next and started again only after it has finished.
// Without an acceptor nothing happens, and the next call tries again.
void MirrorEngine::listen_screen() {
  if (screen_listener_ && !screen_listener_->is_finished()) return;
  auto acceptor = ports_->listen_live(kScreen);
  if (!acceptor) return;
  screen_listener_ = async::spawn(executor_, accept_streams(std::move(*acceptor), notices_tx_, false));
}

void MirrorEngine::listen_input() {
  if (input_listener_ && !input_listener_->is_finished()) return;
  auto acceptor = ports_->listen_live(kInput);
  if (!acceptor) return;
  input_listener_ = async::spawn(executor_, accept_streams(std::move(*acceptor), notices_tx_, true));
}

void MirrorEngine::accept_input_stream(DeviceId peer, p2p::StreamPtr stream) {
  Session* s = session_.get();
  // The viewer opens its input stream right after sending its answer, so the stream can be handled
  // here before the answer is. One such stream is parked until on_answer reaches sharing; a second
  // one falls through and is reset.
  if (s && s->peer == peer && s->phase == Phase::offering && s->control && !s->parked_input) {
    s->parked_input = std::move(stream);
    return;
  }
  if (s && s->peer == peer && s->phase == Phase::sharing && s->input_state && s->input_keys && !s->input_started) {
    s->input_started = true;
    // The task gets its own copy of the key and the session's copy is dropped just below, so from
    // then on only the running task holds it.
    ShownInputArgs args{std::move(stream), s->id, s->input_state,
                        InputChannel{base::SecretBytes(s->input_keys->key.view()), s->input_keys->input_salt,
                                     s->input_keys->status_salt},
                        &clock_};
    s->input_keys.reset();
    s->input_task = async::spawn(executor_, run_shown_input(std::move(args), notices_tx_));
    return;
  }
  stream->reset();
}

// Control needs a support level of exactly 1, while plain sharing also accepts 0. check_grant
// returns a refusal, so an empty result, negated here, means the grant is there.
asio::awaitable<bool> MirrorEngine::control_available(DeviceId peer) {
  auto host = ports_->host();
  if (!host || host->support_level() != 1) co_return false;
  co_return !co_await ports_->check_grant(peer, Capability::remote_control, Direction::shown);
}

void MirrorEngine::accept_screen_stream(DeviceId peer, p2p::StreamPtr stream) {
  if (!session_ || session_->phase != Phase::viewing || session_->peer != peer) {
    stream->reset();
    return;
  }
  Session& s = *session_;
  // A resumed stream replaces the old reader. The old one is aborted first because both use the
  // same stream_state, whose sequences must continue in one reader only. Clearing the mark stops
  // the grace time in tick().
  if (s.reader) s.reader->abort();
  s.resume_mark.reset();
  ReaderArgs args{std::move(stream), s.id, s.stream_state, s.window, s.stats, &clock_};
  s.reader = async::spawn(executor_, run_reader(std::move(args), notices_tx_));
}

// --- commands ---------------------------------------------------------------------------------

asio::awaitable<void> MirrorEngine::handle(Command command) {
  if (auto* c = std::get_if<command::StartMirror>(&command)) {
    if (!ports_->foreground()) co_return sink_.error("permission_denied");
    if (!ports_->ready()) co_return sink_.error("not_initialized");
    if (c->peer == ports_->self()) co_return sink_.error("invalid_input");
    auto host = ports_->host();
    if (!host) co_return sink_.error("feature_unavailable");
    if (auto denied = co_await ports_->check_grant(c->peer, Capability::screen_share, Direction::viewing))
      co_return sink_.error(*denied);
    // The host is asked for again because it may have been withdrawn during the await above.
    if (host->availability() != 0 || !ports_->host())
      co_return publish_refused(MirrorStopReason::no_viewer, Role::viewer, c->peer);
    auto profile = co_await profile_for(c->peer);
    if (!profile) co_return publish_refused(MirrorStopReason::path_not_supported, Role::viewer, c->peer);
    bool wants = false;
    // A missing grant for control does not refuse the session; the request just goes out without
    // it.
    if (c->control)
      wants = !co_await ports_->check_grant(c->peer, Capability::remote_control, Direction::viewing);
    // The running session ends only here, after the checks have passed, so a refused command
    // leaves it alone. If the request then cannot be sent, there is no session at all, since the
    // new one is created only after the send.
    co_await end_session(MirrorStopReason::other_session, true);
    const SessionId id = new_session_id();
    protocol::MirrorStep request = MirrorRequest{profile->max_long_side, profile->max_fps, wants};
    auto failed = co_await ports_->send_step(c->peer, id, request);
    if (failed) co_return sink_.error(*failed);
    session_ = std::make_unique<Session>();
    session_->phase = Phase::requesting;
    session_->id = id;
    session_->peer = c->peer;
    session_->started = clock_.monotonic();
    session_->wants_control = wants;
    co_return publish();
  }
  if (auto* c = std::get_if<command::ShareMirror>(&command)) {
    if (!ports_->foreground()) co_return sink_.error("permission_denied");
    if (!ports_->ready()) co_return sink_.error("not_initialized");
    if (c->peer == ports_->self()) co_return sink_.error("invalid_input");
    auto host = ports_->host();
    if (!host || host->support_level() > 1) co_return sink_.error("feature_unavailable");
    if (auto denied = co_await ports_->check_grant(c->peer, Capability::screen_share, Direction::shown))
      co_return sink_.error(*denied);
    auto profile = co_await profile_for(c->peer);
    if (!profile) co_return publish_refused(MirrorStopReason::path_not_supported, Role::shown, c->peer);
    const bool control = c->control && co_await control_available(c->peer);
    co_await end_session(MirrorStopReason::other_session, true);
    session_ = std::make_unique<Session>();
    session_->phase = Phase::awaiting_projection;
    session_->id = new_session_id();
    session_->peer = c->peer;
    session_->started = clock_.monotonic();
    session_->control = control;
    co_return publish();
  }
  if (std::holds_alternative<command::StopMirror>(command)) {
    if (!session_) co_return publish();
    co_return co_await end_session(MirrorStopReason::user, true);
  }
  if (std::holds_alternative<command::GetMirror>(command)) {
    publish();
    if (viewer_status_ != 3) sink_.viewer_status(viewer_status_);
    co_return;
  }
  if (auto* c = std::get_if<command::DecideRequest>(&command)) {
    if (!session_ || session_->phase != Phase::awaiting_consent || session_->id != c->session) co_return;
    if (!c->allow) {
      // Starts the 30 s in which on_request ignores this peer. The session can be dropped without
      // close_live, as nothing live exists before consent.
      declines_[session_->peer] = clock_.monotonic();
      const SessionId id = session_->id;
      const DeviceId peer = session_->peer;
      session_.reset();
      co_return co_await finish_stop(id, peer, Role::shown, MirrorStopReason::declined, true);
    }
    if (!ports_->foreground()) co_return sink_.error("permission_denied");
    const DeviceId peer = session_->peer;
    if (co_await ports_->check_grant(peer, Capability::screen_share, Direction::shown))
      co_return co_await end_session(MirrorStopReason::revoked, true);
    // The decision can only narrow control: the viewer must have asked, the user must allow it,
    // and control_available must still confirm the grant and the host.
    const bool wanted = c->control && session_ && session_->control;
    const bool control = wanted && co_await control_available(peer);
    // The awaits above may have let the session end or be replaced, and the consent holds for the
    // session it named only.
    if (!session_ || session_->id != c->session) co_return;
    session_->phase = Phase::awaiting_projection;
    session_->started = clock_.monotonic();
    session_->control = control;
    session_->wants_control = false;
    co_return publish();
  }
  if (auto* c = std::get_if<command::ProjectionResult>(&command)) {
    if (!session_ || session_->phase != Phase::awaiting_projection || session_->id != c->session) co_return;
    if (!c->granted) co_return co_await end_session(MirrorStopReason::projection_denied, true);
    if (c->display_width == 0 || c->display_height == 0)
      co_return co_await end_session(MirrorStopReason::encoder_failed, true);
    const DeviceId peer = session_->peer;
    auto profile = co_await profile_for(peer);
    if (!session_ || session_->id != c->session) co_return;
    if (!profile) co_return co_await end_session(MirrorStopReason::path_not_supported, true);
    const auto size = input::fit_size(c->display_width, c->display_height, profile->max_long_side);
    // The session keys: K and four pairwise different salts.
    base::SecretBytes key(32);
    if (!base::random_fill(key.span())) co_return co_await end_session(MirrorStopReason::encoder_failed, true);
    std::array<uint32_t, 4> salts{};
    // n moves on only when the value is new, so a draw equal to an earlier salt is repeated. The
    // search covers just the n values already chosen; otherwise the zeros not yet filled in would
    // reject a drawn 0. The four must differ because they are used with the same key.
    for (size_t n = 0; n < 4;) {
      std::array<uint8_t, 4> b{};
      if (!base::random_fill(b)) co_return co_await end_session(MirrorStopReason::encoder_failed, true);
      const uint32_t v = salt_value(b);
      if (std::find(salts.begin(), salts.begin() + long(n), v) != salts.begin() + long(n)) continue;
      salts[n++] = v;
    }
    MirrorOffer offer;
    offer.width = size.width;
    offer.height = size.height;
    offer.fps = profile->max_fps;
    std::copy(key.view().begin(), key.view().end(), offer.key.begin());
    offer.media_salt = salt_bytes(salts[0]);
    offer.feedback_salt = salt_bytes(salts[1]);
    offer.input_salt = salt_bytes(salts[2]);
    offer.status_salt = salt_bytes(salts[3]);
    offer.control_allowed = session_->control;
    // Opened before the offer leaves, so the listener is already there when the viewer answers and
    // opens its input stream.
    if (session_->control) listen_input();
    const SessionId id = session_->id;
    protocol::MirrorStep offered = offer;
    auto failed = co_await ports_->send_step(peer, id, offered);
    // The step is a copy of the offer, so the key bytes lie in both locals. Both are cleared
    // before the result is looked at, which covers a failed send too.
    std::get<MirrorOffer>(offered).key.fill(0);
    offer.key.fill(0);
    if (failed) {
      sink_.error(*failed);
      co_return co_await end_session(MirrorStopReason::peer_gone, false);
    }
    if (!session_ || session_->id != id) co_return;
    // Reached only after a successful send. The 15 s limit for an answer starts here, and the key
    // moves into the session for on_answer to use.
    session_->phase = Phase::offering;
    session_->started = clock_.monotonic();
    session_->display_width = c->display_width;
    session_->display_height = c->display_height;
    session_->key = std::move(key);
    session_->salts = salts;
    session_->width = size.width;
    session_->height = size.height;
    session_->fps = profile->max_fps;
    co_return publish();
  }
  if (std::holds_alternative<command::DropControl>(command)) co_return co_await drop_control(true);
  if (auto* c = std::get_if<command::CaptureFailed>(&command)) {
    // The command carries no session id, so the phase decides: on the viewing side, or with no
    // session, it has no effect.
    if (session_ && shown_side_phase(session_->phase)) co_await end_session(c->reason, true);
    co_return;
  }
}

// Only the shown side acts on a withdrawn grant. Losing remote_control leaves the picture running;
// losing screen_share ends the session.
asio::awaitable<void> MirrorEngine::capability_withdrawn(DeviceId peer, Capability capability) {
  if (!session_ || !shown_side_phase(session_->phase) || session_->peer != peer) co_return;
  if (capability == Capability::remote_control) co_return co_await drop_control(true);
  co_await end_session(MirrorStopReason::revoked, true);
}

asio::awaitable<void> MirrorEngine::capability_changed(DeviceId peer, uint8_t code) {
  Capability capability;
  if (code == uint8_t(protocol::Capability::screen_share)) capability = Capability::screen_share;
  else if (code == uint8_t(protocol::Capability::remote_control)) capability = Capability::remote_control;
  else co_return;
  if (!session_ || !shown_side_phase(session_->phase) || session_->peer != peer) co_return;
  // A grant given (or a change that left it in place) is no withdrawal.
  if (!co_await ports_->check_grant(peer, capability, Direction::shown)) co_return;
  co_await capability_withdrawn(peer, capability);
}

// --- the peer's steps -------------------------------------------------------------------------

asio::awaitable<void> MirrorEngine::handle_step(DeviceId sender, SessionId id, protocol::MirrorStep step) {
  if (auto* r = std::get_if<MirrorRequest>(&step)) co_return co_await on_request(sender, id, *r);
  if (auto* o = std::get_if<MirrorOffer>(&step)) co_return co_await on_offer(sender, id, *o);
  if (auto* a = std::get_if<MirrorAnswer>(&step)) co_return co_await on_answer(sender, id, *a);
  if (auto* s = std::get_if<MirrorStop>(&step)) {
    // The peer already knows of its own stop, so none is sent back.
    if (matches(sender, id)) co_await end_session(s->reason, false);
    co_return;
  }
  if (auto* c = std::get_if<MirrorControlChanged>(&step)) {
    // Control can be withdrawn this way, never granted.
    if (matches(sender, id) && !c->allowed) co_await drop_control(false);
  }
}

asio::awaitable<void> MirrorEngine::on_request(DeviceId sender, SessionId id, const MirrorRequest& r) {
  if (auto d = declines_.find(sender); d != declines_.end()) {
    const auto now = clock_.monotonic();
    // A request inside the 30 s is dropped without an answer. After a decline at 100 s, one at 129
    // s is ignored and one at 130 s is considered again. The first test treats a reading before
    // the decline as still inside, where the subtraction would go negative.
    if (now < d->second || now - d->second < 30s) co_return;
  }
  std::optional<MirrorStopReason> refusal;
  auto host = ports_->host();
  if (!host || host->support_level() > 1) refusal = MirrorStopReason::declined;
  if (!refusal && co_await ports_->check_grant(sender, Capability::screen_share, Direction::shown))
    refusal = MirrorStopReason::declined;
  if (!refusal && !co_await profile_for(sender)) refusal = MirrorStopReason::path_not_supported;
  // A repeated request from the peer whose consent is pending replaces the earlier one, with a new
  // id and a new 90 s. Any other session refuses it.
  if (!refusal && session_ && !(session_->phase == Phase::awaiting_consent && session_->peer == sender))
    refusal = MirrorStopReason::other_session;
  if (refusal) {
    protocol::MirrorStep stop = MirrorStop{*refusal};
    (void)co_await ports_->send_step(sender, id, stop);
    co_return;
  }
  // Only the grant is looked at here; whether the host can take input is settled in
  // control_available, once the user has decided.
  const bool control =
      r.want_control && !co_await ports_->check_grant(sender, Capability::remote_control, Direction::shown);
  session_ = std::make_unique<Session>();
  session_->phase = Phase::awaiting_consent;
  session_->id = id;
  session_->peer = sender;
  session_->started = clock_.monotonic();
  session_->control = control;
  publish();
}

asio::awaitable<void> MirrorEngine::on_offer(DeviceId sender, SessionId id, const MirrorOffer& o) {
  // The two salts of one stream must differ. An offer that breaks this is dropped without an
  // answer.
  if (o.media_salt == o.feedback_salt || o.input_salt == o.status_salt) co_return;
  // An offer may also come unasked, when the peer chose to share its screen. It is then acceptable
  // only if there is no session here.
  const bool answers_request = session_ && session_->phase == Phase::requesting && matches(sender, id);
  std::optional<MirrorStopReason> refusal;
  if (co_await ports_->check_grant(sender, Capability::screen_share, Direction::viewing))
    refusal = MirrorStopReason::declined;
  if (!refusal && !answers_request && session_) refusal = MirrorStopReason::other_session;
  if (!refusal && !co_await profile_for(sender)) refusal = MirrorStopReason::path_not_supported;
  auto host = ports_->host();
  if (!refusal && (!host || host->availability() != 0)) refusal = MirrorStopReason::no_viewer;
  bool control = false;
  if (!refusal && o.control_allowed)
    control = !co_await ports_->check_grant(sender, Capability::remote_control, Direction::viewing);
  std::shared_ptr<hosts::MirrorWindowHandle> window;
  // The window comes last, after every check that could refuse, because opening it is the one step
  // the user can see.
  if (!refusal) {
    hosts::MirrorWindowOpen request;
    request.label = co_await ports_->peer_label(sender);
    request.session_id = id;
    request.width = o.width;
    request.height = o.height;
    request.peer = sender;
    request.control = control;
    auto opened = host->open_window(request);
    // Error kinds 0 and 1 are answered as no_viewer, 2 and above as decoder_failed.
    if (!opened) refusal = opened.error().kind < 2 ? MirrorStopReason::no_viewer : MirrorStopReason::decoder_failed;
    else window = *opened;
  }
  if (refusal) {
    protocol::MirrorStep answer = MirrorAnswer{false, *refusal};
    (void)co_await ports_->send_step(sender, id, answer);
    // Only a refused answer to this side's own request ends a session and shows a stop. An unasked
    // offer is refused towards the peer alone, and a session running here stays as it is.
    if (answers_request && matches(sender, id)) {
      session_.reset();
      co_await finish_stop(id, sender, Role::viewer, *refusal, false);
    }
    co_return;
  }
  // Built completely and then put in place of the requesting session, if there was one. The peer
  // gets its acceptance only from viewer_ready, once the watcher has reported that the window is
  // ready.
  auto s = std::make_unique<Session>();
  s->phase = Phase::needs_viewer;
  s->id = id;
  s->peer = sender;
  s->started = clock_.monotonic();
  s->control = control;
  s->key = base::SecretBytes(o.key);
  s->salts = {salt_value(o.media_salt), salt_value(o.feedback_salt), salt_value(o.input_salt), salt_value(o.status_salt)};
  s->width = o.width;
  s->height = o.height;
  s->fps = o.fps;
  s->window = window;
  s->watcher = async::spawn(executor_, watch_window(window->watch_state(), notices_tx_, id));
  session_ = std::move(s);
  publish();
}

asio::awaitable<void> MirrorEngine::on_answer(DeviceId sender, SessionId id, const MirrorAnswer& a) {
  if (!matches(sender, id) || session_->phase != Phase::offering) co_return;
  // The session stays detached while the live parts are started, so session_ never shows a
  // half-started one. Each early return drops it together with its key.
  std::unique_ptr<Session> s = std::move(session_);
  if (!a.accepted) co_return co_await finish_stop(id, sender, Role::shown, a.reason, false);

  // The session is no longer in session_, so end_session would find nothing; failures go through
  // finish_stop, and whatever was started by then has to be stopped by hand.
  auto fail = [&](MirrorStopReason reason) { return finish_stop(id, sender, Role::shown, reason, true); };
  auto host = ports_->host();
  if (!host || !ports_->ready()) co_return co_await fail(MirrorStopReason::encoder_failed);
  const uint8_t kind = co_await ports_->path_kind(sender);
  if (kind == 4) co_return co_await fail(MirrorStopReason::peer_gone);
  if (kind != 0) co_return co_await fail(MirrorStopReason::path_not_supported);

  auto control = std::make_shared<CaptureControl>();
  control->target_bps.store(direct_.rates.initial);
  control->width = s->width;
  control->height = s->height;
  // The channel holds at most eight encoded frames between the capture and the sender.
  auto [frames_tx, frames_rx] = async::mpsc::channel<CapturedFrame>(8);
  auto start = std::make_shared<CaptureStart>(
      CaptureStart{EncodingParameters{s->width, s->height, s->fps, direct_.max_fps, direct_.rates.initial},
                   std::move(frames_tx), control});
  auto opened = host->open_extra(kStartCapture, start);
  // The start block owns the sending end of the frame channel. Letting go of it here leaves the
  // host's side in charge of when that channel closes.
  start.reset();
  if (!opened || !*opened) co_return co_await fail(MirrorStopReason::encoder_failed);
  // The host hands back an untyped pointer. The cast is not checked, so what a host returns for
  // kStartCapture must be a CaptureHandle.
  auto capture = std::static_pointer_cast<CaptureHandle>(*opened);

  auto stream = co_await ports_->open_live(sender, kScreen);
  if (!stream) {
    control->stopped.store(true);
    capture->stop();
    co_return co_await fail(MirrorStopReason::peer_gone);
  }
  if (s->control) {
    // The host takes the viewer's input through the session's input state; a host that cannot
    // leaves the session without control, and the viewer is told.
    input::GestureRecogniser recogniser;
    recogniser.control_allowed = true;
    recogniser.phone_width = s->display_width;
    recogniser.phone_height = s->display_height;
    recogniser.picture_width = uint16_t(s->width);
    recogniser.picture_height = uint16_t(s->height);
    auto state = std::make_shared<input::InputShared>(clock_, std::move(recogniser));
    auto attached = host->attach_extra(state);
    if (attached && *attached) {
      s->input_state = std::move(state);
      s->input_handle = std::static_pointer_cast<InputHandle>(*attached);
      // Copied now, because the session's key is moved into the sender's arguments further down.
      s->input_keys = InputChannel{base::SecretBytes(s->key.view()), s->salts[2], s->salts[3]};
    } else {
      protocol::MirrorStep changed = MirrorControlChanged{false};
      (void)co_await ports_->send_step(sender, id, changed);
      s->control = false;
    }
  }
  s->stats = std::make_shared<video::LiveVideoStats>();
  SenderArgs args{*stream, id, std::move(frames_rx), control, direct_.rates, std::move(s->key), s->salts[0],
                  s->salts[1], s->stats, {}, &clock_};
  // The callbacks live in the sender's task, so they hold the ports weakly and do not prolong
  // their life. Once the ports are gone they answer false or nothing, and the sender gives up.
  std::weak_ptr<MirrorPorts> weak = ports_;
  args.resume.enabled = [weak] {
    auto p = weak.lock();
    return p && p->session_resume();
  };
  args.resume.ensure_connected = [weak, sender]() -> asio::awaitable<void> {
    if (auto p = weak.lock()) co_await p->ensure_connected(sender);
  };
  args.resume.reopen = [weak, sender]() -> asio::awaitable<std::optional<p2p::StreamPtr>> {
    auto p = weak.lock();
    if (!p) co_return std::nullopt;
    co_return co_await p->open_live(sender, kScreen);
  };
  // A shown screen resumes on the local network only.
  args.resume.path_allows = [weak, sender]() -> asio::awaitable<bool> {
    auto p = weak.lock();
    if (!p) co_return false;
    co_return live_stream::resumed_path_allows(co_await p->path_kind(sender), true);
  };
  s->sender = async::spawn(executor_, run_sender(std::move(args), notices_tx_));
  s->phase = Phase::sharing;
  s->live_since_ms = wall_ms(clock_);
  s->capture_control = control;
  s->capture = capture;
  // Taken out before the session moves, and handed on only once session_ is back in the sharing
  // phase, since accept_input_stream looks there. If control was not set up, that same call resets
  // the stream.
  p2p::StreamPtr parked = std::move(s->parked_input);
  session_ = std::move(s);
  if (parked) accept_input_stream(sender, std::move(parked));
  publish();
}

// --- notices ----------------------------------------------------------------------------------

asio::awaitable<void> MirrorEngine::viewer_ready(SessionId id) {
  if (!session_ || session_->phase != Phase::needs_viewer || session_->id != id) co_return;
  Session& s = *session_;
  s.watcher.reset();
  // The listener must be up before the acceptance goes out, because the shown side opens the
  // screen stream as soon as it has handled it.
  listen_screen();
  s.stream_state = video::LiveStreamState::create(s.key.view(), s.salts[0], s.salts[1]);
  // The input keys are copied before the session's key is cleared on the next line; the stream
  // state has been given the key just above.
  if (s.control) s.input_keys = InputChannel{base::SecretBytes(s.key.view()), s.salts[2], s.salts[3]};
  s.key.clear();
  s.stats = std::make_shared<video::LiveVideoStats>();
  s.live_since_ms = wall_ms(clock_);
  s.resume_mark.reset();
  // Set before the answer is sent, since accept_screen_stream resets any stream that arrives in
  // another phase.
  s.phase = Phase::viewing;
  const DeviceId peer = s.peer;
  protocol::MirrorStep answer = MirrorAnswer{true, MirrorStopReason::unspecified};
  auto failed = co_await ports_->send_step(peer, id, answer);
  if (failed) co_return co_await end_session(MirrorStopReason::peer_gone, false);
  if (session_ && session_->id == id && session_->control) co_await start_viewer_input(id);
  if (session_ && session_->id == id) publish();
}

// The caller must have made sure that session_ is set, as it is read before the first await. After
// the await it may be another one, and a stream opened for the old one is then reset.
asio::awaitable<void> MirrorEngine::start_viewer_input(SessionId id) {
  const DeviceId peer = session_->peer;
  auto stream = co_await ports_->open_live(peer, kInput);
  if (!session_ || session_->id != id || session_->phase != Phase::viewing) {
    if (stream) (*stream)->reset();
    co_return;
  }
  Session& s = *session_;
  auto records = stream && s.window ? s.window->take_pending() : std::nullopt;
  if (!stream || !records || !s.input_keys || s.input_started) {
    // No input stream: the session goes on without control, and the window learns of it.
    if (stream) (*stream)->reset();
    s.control = false;
    s.input_keys.reset();
    if (s.window) s.window->send_notice();
    co_return;
  }
  s.input_started = true;
  // The key is moved, not copied. The optional still counts as filled afterwards, so it is reset
  // on the next line.
  ViewerInputArgs args{std::move(*stream), id, std::move(*records), std::move(*s.input_keys), s.window, &clock_};
  s.input_keys.reset();
  s.input_task = async::spawn(executor_, run_viewer_input(std::move(args), notices_tx_));
}

asio::awaitable<void> MirrorEngine::on_notice(Notice& n) {
  if (auto* s = std::get_if<notice::ScreenStream>(&n)) co_return accept_screen_stream(s->peer, std::move(s->stream));
  if (auto* s = std::get_if<notice::InputStream>(&n)) co_return accept_input_stream(s->peer, std::move(s->stream));
  if (auto* r = std::get_if<notice::ViewerReady>(&n)) co_return co_await viewer_ready(r->session);
  if (auto* c = std::get_if<notice::ControlEnded>(&n)) {
    if (session_ && session_->id == c->session) co_await drop_control(true);
    co_return;
  }
  // LiveEnded is the one kind left at this point. A new notice type needs its own branch above, or
  // std::get throws here.
  auto& ended = std::get<notice::LiveEnded>(n);
  if (!session_ || session_->id != ended.session) co_return;
  if (ended.reason) co_return co_await end_session(*ended.reason, true);
  Session& s = *session_;
  if (s.phase == Phase::viewing) {
    // The reader is looked at because the notice may come from one that was already replaced; it
    // must not start the grace time while its successor runs. A mark already set is kept, so
    // repeated notices do not extend the time.
    if ((!s.reader || s.reader->is_finished()) && !s.resume_mark) s.resume_mark = clock_.monotonic();
  } else if (s.phase == Phase::sharing) {
    if (!s.resume_mark) s.resume_mark = clock_.monotonic();
  }
}

// --- the tick ---------------------------------------------------------------------------------

asio::awaitable<void> MirrorEngine::tick() {
  const uint64_t now = wall_ms(clock_);
  // Phase ages and the resume mark use the monotonic clock, which does not follow changes of the
  // wall clock. The frame and feedback times are wall milliseconds, so those comparisons need now.
  const auto mono = clock_.monotonic();
  std::optional<MirrorStopReason> limit;
  if (session_) {
    Session& s = *session_;
    const int64_t age = whole_seconds(mono - s.started);
    auto since = [&](uint64_t t) { return now > t ? now - t : 0; };
    switch (s.phase) {
      // The viewer waits longer than the shown side's own limits together, 90 s for consent and 60
      // s for projection making 150, so the peer's more exact stop reason normally arrives first.
      case Phase::requesting: if (age >= 170) limit = MirrorStopReason::consent_timed_out; break;
      case Phase::awaiting_consent: if (age >= 90) limit = MirrorStopReason::consent_timed_out; break;
      case Phase::awaiting_projection: if (age >= 60) limit = MirrorStopReason::projection_timed_out; break;
      case Phase::offering: if (age >= 15) limit = MirrorStopReason::peer_gone; break;
      case Phase::needs_viewer: if (age >= 10) limit = MirrorStopReason::no_viewer; break;
      case Phase::sharing: {
        const auto& st = *s.stats;
        // The order picks the reason when several limits are passed at once. Live since 20000 with
        // neither feedback nor a frame, the check at 25000 finds 5000 > 4999 for the feedback and
        // reports peer_gone, not encoder_failed.
        if (s.resume_mark && whole_seconds(mono - *s.resume_mark) >= 2) limit = MirrorStopReason::peer_gone;
        else if (since(std::max(s.live_since_ms, st.last_feedback_ms.load())) > 4999) limit = MirrorStopReason::peer_gone;
        else if (st.frames.load() == 0 && since(s.live_since_ms) > 4999) limit = MirrorStopReason::encoder_failed;
        else if (since(std::max(s.live_since_ms, st.last_frame_ms.load())) > 9999) limit = MirrorStopReason::stalled;
        break;
      }
      case Phase::viewing: {
        // With resume switched on, the grace time is longer than the 8 s of kResumeWindow, so a
        // stream reopened late in that window still finds the session.
        const int64_t grace = ports_->session_resume() ? 10 : 2;
        if (s.resume_mark && whole_seconds(mono - *s.resume_mark) >= grace) limit = MirrorStopReason::peer_gone;
        else if (since(std::max(s.live_since_ms, s.stats->last_frame_ms.load())) > 9999) limit = MirrorStopReason::stalled;
        break;
      }
      case Phase::idle: break;
    }
  }
  if (limit) {
    co_await end_session(*limit, true);
  } else if (session_ && (session_->phase == Phase::sharing || session_->phase == Phase::viewing)) {
    const SessionId id = session_->id;
    const uint8_t kind = co_await ports_->path_kind(session_->peer);
    // Kinds 1 to 3 have no profile and end the session. Kind 4 does not: a peer missing from the
    // transport for a moment is left to the limits above.
    if (kind == 1 || kind == 2 || kind == 3) {
      if (session_ && session_->id == id) co_await end_session(MirrorStopReason::path_not_supported, true);
    } else if (session_ && session_->id == id) {
      const uint64_t frames = session_->stats->frames.load(), bytes = session_->stats->bytes.load();
      // Takes the running totals and the time, so the rates cover the span between ticks;
      // end_session clears the sample for the next session.
      sample_.sample(mono, frames, bytes);
    }
  }
  // Published on each tick even without an event, because the stalled state, the lag and the rates
  // change with time alone.
  if (session_) publish();
  if (auto host = ports_->host()) {
    const uint8_t status = host->availability() == 0 ? 0 : 1;
    // Only a change is reported, so the sink is not told the same status on each tick; GetMirror
    // repeats the stored one on request.
    if (status != viewer_status_) {
      viewer_status_ = status;
      sink_.viewer_status(status);
    }
  }
}

// Ends the session and tells the peer, but leaves the two listeners running; the destructor aborts
// those.
asio::awaitable<void> MirrorEngine::stop() { co_await end_session(MirrorStopReason::peer_gone, true); }

}  // namespace korvane::mirror_service
