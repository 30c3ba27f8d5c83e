// The pairing service: one attempt at a time in its slot, the report channel of 32 apart from the
// inbox, the user's decision and cancellation, the background deadline, incoming joins with their
// hold-back and recent tables, the account joins and the 15 s tick. The engine owns the state and
// takes one input at a time; everything it does outside itself goes through its ports (events,
// the kernel, the store's records, the transport, the flows), and every instant comes from the
// injected clock. run_loop() is its own wait over the inbox, the report channel, the tick, the two
// deadlines, the foreground watch and the incoming streams.
#pragma once

#include <korvane/pairing_service/model.hpp>

#include <async/cancel.hpp>
#include <async/task.hpp>
#include <async/watch.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>

#include <p2p/peer_id.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::pairing_service {

using Instant = std::chrono::steady_clock::time_point;
using p2p::PeerId;

inline constexpr auto kBackgroundGrace = std::chrono::seconds(30);
inline constexpr auto kHoldBack = std::chrono::seconds(3600);
inline constexpr auto kRecentJoin = std::chrono::seconds(120);
inline constexpr auto kAutoJoinRetry = std::chrono::seconds(600);
inline constexpr auto kRefreshThrottle = std::chrono::seconds(60);
inline constexpr auto kAccountJoinSettle = std::chrono::seconds(2);
inline constexpr auto kTickPeriod = std::chrono::seconds(15);
inline constexpr auto kListenerRetry = std::chrono::seconds(2);

// ---- events ----

struct InviteReady {
  Uuid session{};
  std::string qr_token;
  uint64_t expires_at_ms = 0;
  friend bool operator==(const InviteReady&, const InviteReady&) = default;
};
struct StateChanged {
  Uuid session{};
  State state = State::created;
  friend bool operator==(const StateChanged&, const StateChanged&) = default;
};
struct SasReady {
  Uuid session{};
  RawDisplay display;
  friend bool operator==(const SasReady&, const SasReady&) = default;
};
struct JoinRequested {
  Uuid session{};
  std::string platform;
  friend bool operator==(const JoinRequested&, const JoinRequested&) = default;
};
struct Failed {
  Uuid session{};
  Reason reason = Reason::internal;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Error {
  CoreErrorCode code = CoreErrorCode::internal;
  friend bool operator==(const Error&, const Error&) = default;
};
using Event = std::variant<InviteReady, StateChanged, SasReady, JoinRequested, Failed, Error>;

// ---- commands (route 0) ----

struct CreateInvite {};
struct AcceptInvite {
  std::string qr_token;
};
struct Decide {
  Uuid session{};
  Decision decision;
};
struct Cancel {
  Uuid session{};
};
struct JoinAccountDevices {};
using Command = std::variant<CreateInvite, AcceptInvite, Decide, Cancel, JoinAccountDevices>;

// An introduction read from an incoming "/korvane/introduce/1" stream of a paired device (at
// most 128 bytes, read within 5 s).
struct IncomingIntroduction {
  protocol::DeviceId sender{};
  base::Bytes bytes;
};

// An incoming join stream, already accepted by the transport.
struct IncomingJoin {
  PeerId peer;
  std::shared_ptr<void> stream;  // handed on to the joining side of the join flow
};

// ---- ports ----

// Which flow an attempt runs.
struct TcpInviterFlow {};
struct TcpJoinerFlow {
  std::string qr_token;
};
struct JoinInviterFlow {
  std::vector<PeerId> candidates;
  std::vector<PeerId> introduced;  // candidates confirmed with the default list
};
struct JoinJoinerFlow {
  IncomingJoin join;
};
using Flow = std::variant<TcpInviterFlow, TcpJoinerFlow, JoinInviterFlow, JoinJoinerFlow>;

class Ports {
 public:
  virtual ~Ports() = default;
  virtual void publish(Event event) = 0;
  virtual bool transport_running() = 0;
  virtual bool foreground() = 0;
  // The kernel request for a completed pairing (it publishes pairing_completed).
  virtual void pairing_completed(const Uuid& session, const Completed& device) = 0;
  // The kind-3 notice for presence.
  virtual void request_peer_refresh() = 0;
  // The account's current members that are neither this device nor trusted, in record order.
  virtual asio::awaitable<std::vector<PeerId>> unpaired_member_peers() = 0;
  // Unexpired introductions, in list order.
  virtual asio::awaitable<std::vector<PeerId>> introduced_peers() = 0;
  // The default capability list from this device's stored profile.
  virtual asio::awaitable<std::vector<Capability>> default_capabilities() = 0;
  // The platform text of the member, "other" when unknown.
  virtual asio::awaitable<std::string> member_platform(const PeerId& peer) = 0;
  // The circle: notices delivered (saved only on change), a newly approved device introduced to
  // the others, an introduction consumed once its device has joined.
  virtual asio::awaitable<void> deliver_notices() = 0;
  virtual asio::awaitable<void> introduce_new_device(const PeerId& peer) = 0;
  virtual asio::awaitable<void> consume_introduction(const PeerId& peer) = 0;
  virtual asio::awaitable<void> introduction_received(const IncomingIntroduction& introduction) = 0;
  // The flow of an attempt, run as a task of its own.
  virtual asio::awaitable<Outcome> run_flow(AttemptContext ctx, Flow flow) = 0;
};

// ---- state ----

struct Attempt {
  Uuid session{};
  StartKind start = StartKind::opening;
  Phase phase = Phase::none;
  std::shared_ptr<pairing_transport::CancelSignal> cancel;
  std::optional<async::oneshot::Sender<Decision>> decision;
  async::JoinHandle<void> runner;
};

// 0 join_account_devices, 1 incoming join the user decides, 2 incoming introduced join, 3 the
// tick's automatic join.
enum class JoinState : uint8_t { account = 0, needs_approval = 1, introduced = 2, automatic = 3 };
struct JoinTarget {
  Uuid session{};
  PeerId peer;
  JoinState state = JoinState::account;
};

// What the report source yields to the event handling.
struct InviteText {
  std::string qr_token;
  uint64_t expires_at_ms = 0;
};
struct Settled {
  Uuid session{};
  std::variant<Phase, InviteText, RawDisplay, Outcome> what;
};

class Engine {
 public:
  Engine(asio::any_io_executor ex, Ports& ports, const base::Clock& clock,
         base::RandomSource& random = base::system_random());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One inbox command, carried out completely.
  asio::awaitable<void> command(Command c);
  // The report source: settles one report against the slot (answering it) and gives what the
  // event handling publishes, if anything.
  asio::awaitable<std::optional<Settled>> settle(AttemptReport report);
  // The event handling of a settled report.
  asio::awaitable<void> handle(Settled s);
  void foreground_changed();
  void background_deadline_passed();
  asio::awaitable<void> incoming_join(IncomingJoin join);
  asio::awaitable<void> incoming_introduction(IncomingIntroduction introduction);
  asio::awaitable<void> account_join_due();
  asio::awaitable<void> tick();
  // The stop hook: a running attempt cancelled and awaited, its outcome discarded.
  asio::awaitable<void> stop_attempt();
  // Switching the service off (the stop hook, then a fresh state) or on (a fresh state).
  asio::awaitable<void> set_enabled(bool enabled);

  bool enabled() const { return enabled_; }
  async::mpsc::Receiver<AttemptReport>& reports() { return *reports_rx_; }
  const std::optional<Attempt>& attempt() const { return attempt_; }
  const std::optional<JoinTarget>& join_target() const { return join_target_; }
  const std::map<PeerId, Instant>& hold_back() const { return join_hold_back_; }
  const std::map<PeerId, Instant>& recent_joins() const { return recent_joins_; }
  const std::map<PeerId, Instant>& auto_join_tried() const { return auto_join_tried_; }
  std::optional<Instant> background_deadline() const { return background_deadline_; }
  std::optional<Instant> account_join_at() const { return account_join_at_; }

 private:
  void reset_state();
  void publish_error(CoreErrorCode c) { ports_.publish(Error{c}); }
  void drop_expired(Instant now);
  void cancel_attempt(const Uuid& session);
  std::optional<Uuid> new_session();
  // Fills the slot and starts the runner around the flow.
  void start(const Uuid& session, StartKind kind, Flow flow, std::optional<std::vector<Capability>> in_advance,
             bool with_decision);
  asio::awaitable<void> join_account_devices();
  asio::awaitable<void> start_command(Command c);
  asio::awaitable<void> decide(const Decide& d);
  void cancel_command(const Cancel& c);
  asio::awaitable<void> automatic_join();
  void throttled_refresh(Instant now);

  asio::any_io_executor ex_;
  Ports& ports_;
  const base::Clock& clock_;
  base::RandomSource& random_;
  bool enabled_ = true;

  std::optional<Attempt> attempt_;
  std::optional<async::mpsc::Sender<AttemptReport>> reports_tx_;
  std::optional<async::mpsc::Receiver<AttemptReport>> reports_rx_;
  std::optional<Instant> background_deadline_;
  std::optional<Instant> last_refresh_;
  std::optional<Instant> account_join_at_;
  std::optional<JoinTarget> join_target_;
  std::map<PeerId, Instant> join_hold_back_;
  std::map<PeerId, Instant> recent_joins_;
  std::map<PeerId, Instant> auto_join_tried_;
};

// The service's own wait: the shutdown, the inbox, the tick, then the event sources (report
// channel, incoming joins, introductions, account join due, foreground watch, background deadline) from a random
// start, one thing at a time. Ends on shutdown or when the inbox closes, running the stop hook.
struct LoopSources {
  async::mpsc::Receiver<Command>& inbox;
  async::watch::Receiver<bool> foreground;
  async::mpsc::Receiver<IncomingJoin>* joins = nullptr;  // none: idle every 2 s
  async::CancelToken shutdown;
  async::mpsc::Receiver<IncomingIntroduction>* introductions = nullptr;
};
asio::awaitable<void> run_loop(Engine& engine, LoopSources sources);

}  // namespace korvane::pairing_service
