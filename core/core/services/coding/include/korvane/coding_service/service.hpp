// The coding service's run-loop state and operations, in both roles: the hosting role offers the
// sessions of the computer's coding-session host, accepts one viewer per session with a fresh
// stream key, grants control leases to enrolled viewer keys and carries the host's events onto the
// viewer's terminal stream. The viewing role follows the sessions that peer computers offer: it
// keeps each peer's last list, one view per session it attached to (its terminal stream, its
// output offset, its inputs and its control lease), and enrols this device's own key with a
// computer; the client signs the statements it is handed. The store, the messaging worker, the transport, the host, the clocks, the random
// source and the events are reached through ports, so a test drives the state on its own clock.
//
// Everything here runs on the service's one run-loop task, one item at a time.
#pragma once

#include <korvane/coding_service/term_stream.hpp>
#include <korvane/core/coding_host.hpp>
#include <korvane/core/event.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/storage/links.hpp>
#include <korvane/unlock/steps.hpp>

#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::coding {

using protocol::CodingOutcome;
using protocol::DeviceId;
using Clock = std::chrono::steady_clock;

// An enrolled key has the record of an unlock key: role signer (0) is this device's own key kept
// for the computer it enrolled with, role verifier (1) a viewer's key kept by this computer.
using CodingKey = unlock::UnlockKey;
using KeyRole = unlock::UnlockRole;

// A grant direction: the peer granted this device (0), this device granted the peer (1).
enum class Direction : uint8_t { from_peer = 0, to_peer = 1 };

inline constexpr auto kChallengeLifetime = std::chrono::seconds(120);
inline constexpr uint64_t kLeaseMs = 1800000;
inline constexpr uint8_t kFailuresToPause = 3;
inline constexpr uint64_t kPauseMs = 900000;
inline constexpr auto kAttachWithoutStream = std::chrono::seconds(20);
inline constexpr auto kChangeSettle = std::chrono::milliseconds(500);
inline constexpr auto kFullReoffer = std::chrono::seconds(60);
inline constexpr size_t kOfferedSessions = 16;
inline constexpr size_t kAttentionChars = 200;
// How often the hosting side asks the host again for lost output before a chunk is queued.
inline constexpr uint32_t kMaxOutputResends = 64;
inline constexpr auto kAttachAnswer = std::chrono::seconds(10);
inline constexpr auto kControlAnswer = std::chrono::seconds(10);
inline constexpr auto kStreamRetry = std::chrono::seconds(1);
inline constexpr auto kListLifetime = std::chrono::seconds(150);
inline constexpr size_t kPendingInputs = 64;
inline constexpr size_t kMaxKeyBytes = 64;
inline constexpr size_t kMaxPromptBytes = 16384;

// Why one coding message was not sent.
enum class SendFailure : uint8_t { not_initialized, invalid_input, internal };
using SendResult = base::Result<void, SendFailure>;

// The errors the service publishes.
enum class ServiceError : uint8_t { internal, timeout, permission_denied, invalid_input };

class CodingPorts {
 public:
  virtual ~CodingPorts() = default;
  // This device's id once its identity is loaded.
  virtual std::optional<DeviceId> self() = 0;
  virtual Clock::time_point now() = 0;
  virtual uint64_t wall_ms() = 0;  // 0 before the epoch

  // Store: none (or false) when there is no store, or the request failed or timed out.
  virtual asio::awaitable<std::optional<std::vector<storage::StoredCodingKey>>> list_keys() = 0;
  virtual asio::awaitable<bool> put_key(storage::StoredCodingKey key) = 0;
  virtual asio::awaitable<bool> delete_key(DeviceId peer) = 0;
  // The peer holds the coding grant in that direction and understands coding sessions.
  virtual asio::awaitable<bool> peer_allowed(DeviceId peer, Direction direction) = 0;
  // The peers with a direct conversation, in the store's order.
  virtual asio::awaitable<std::vector<DeviceId>> conversation_peers() = 0;

  // Seals one coding message into the direct conversation with the peer and sends it.
  virtual asio::awaitable<SendResult> send(DeviceId peer, protocol::Id16 operation_id, protocol::CodingStep step) = 0;
  // The peer's best current path is on the local network (false when unknown or not connected).
  virtual asio::awaitable<bool> on_local_network(DeviceId peer) = 0;
  // The path switch that lets viewers on other paths attach.
  virtual bool relay_allowed() = 0;

  // The installed coding-session host, if any.
  virtual std::shared_ptr<hosts::CodingHost> host() = 0;
  // Takes the host's event stream, to be read by the run loop's event source.
  virtual void host_subscribed(async::mpsc::Receiver<hosts::CodingHostEvent> events) = 0;
  // Registers the terminal stream listener and starts its acceptor, reporting into the service's
  // events; false when no transport runs or the registration failed.
  virtual bool listen_streams() = 0;
  // Starts the hosting side of an accepted stream as its own task.
  virtual void serve_stream(std::vector<coding_stream::Candidate> candidates, p2p::StreamPtr stream,
                            DeviceId peer) = 0;
  // Starts the viewing side's stream to the peer as its own task, `first` its first record,
  // reporting into the service's events. The handle stops the task when it goes; none when no
  // transport runs.
  virtual std::shared_ptr<void> open_stream(DeviceId peer, std::string session_id, uint64_t generation,
                                            base::SecretBytes stream_key, WireMessage first) = 0;

  // A UUID version 4, 16 or 32 random bytes; none when the system's random source fails.
  virtual std::optional<protocol::Id16> fresh_id() = 0;
  virtual std::optional<protocol::Id16> random16() = 0;
  virtual std::optional<protocol::Digest32> random32() = 0;

  // Events.
  virtual void enrolled(const DeviceId& peer, bool enrolled) = 0;
  virtual void control_taken(const DeviceId& peer, const std::string& session_id) = 0;
  virtual void error(ServiceError e) = 0;
  // The viewing role's events.
  virtual void publish(core::CoreEvent event) = 0;
};

struct ControlLease {
  protocol::Id16 lease_id{};
  uint64_t until_ms = 0;
};

// The hosting role's one viewer of a local session.
struct CodingAttachment {
  DeviceId viewer{};
  uint64_t generation = 0;
  protocol::Digest32 stream_key{};
  Clock::time_point accepted_at{};
  std::optional<async::mpsc::Sender<WireMessage>> queue;  // present once the stream attached
  std::optional<ControlLease> lease;
  // Output lost on this side (dropped at the full queue, or missing from the host's events) is
  // asked of the host again, and the chunks past the gap are held back until the resend
  // arrives, so the viewer sees no gap and the chunks already on their way are not sent for
  // nothing. The host is asked once the queue has room for the resend (at once when it has; else
  // by a later chunk or the tick, when the stream has taken half of it), so that the resend does
  // not find the queue full and get lost again. `next_output` is the end of the last chunk
  // queued; `resend_from` the offset to ask for, `resend_asked` whether the host was asked for
  // it; `last_held_back` the offset of the last chunk held back since; `resends` how often the
  // host was asked since a chunk was last queued (a resend that keeps losing its first chunk on
  // the way stops the asking, and the gap goes on to the viewer).
  std::optional<uint64_t> next_output;
  std::optional<uint64_t> resend_from;
  bool resend_asked = false;
  uint64_t last_held_back = 0;
  uint32_t resends = 0;
};

struct CodingChallenge {
  std::string session_id;
  protocol::Digest32 nonce{};
  uint64_t until_ms = 0;
  Clock::time_point deadline{};
  uint64_t generation = 0;
};

// The viewing role's follow of one session of a peer computer.
using ViewState = core::CodingViewState;
struct PendingControl {
  protocol::Id16 id{};
  Clock::time_point at{};
};
struct ViewChallenge {
  protocol::Digest32 nonce{};
  uint64_t until_ms = 0;
};
struct CodingView {
  uint64_t generation = 0;
  protocol::Id16 attach_id{};
  Clock::time_point attach_requested_at{};
  bool attached = false;  // the current attach request was accepted
  protocol::Digest32 stream_key{};
  std::optional<Clock::time_point> retry_at;
  std::optional<uint64_t> lease_until_ms;
  std::optional<PendingControl> control;
  std::optional<ViewChallenge> challenge;
  bool wants_control = false;
  Lease input_token{};
  uint64_t from_offset = 0;
  uint64_t next_seq = 1;
  std::map<uint64_t, InputAction> pending;
  std::vector<uint64_t> held;
  ViewState state = ViewState::attaching;
  std::shared_ptr<void> task;                              // the stream's task, stopped when it goes
  std::optional<async::mpsc::Sender<WireMessage>> queue;  // present while the stream runs
};
using ViewKey = std::pair<DeviceId, std::string>;

// The last list a peer computer offered, with the time it arrived.
struct PeerList {
  std::vector<protocol::CodingSessionEntry> entries;
  Clock::time_point at{};
};

class CodingService {
 public:
  explicit CodingService(CodingPorts& ports) : ports_(ports) {}

  // ---- The run loop's entry points ----

  // Reads the enrolled keys from the store; true when loaded. Runs at every start of the service,
  // and again before an enrolment or lease message while the last load failed. Then remembers the
  // published session lists (none at a start) without publishing them.
  asio::awaitable<bool> load();
  asio::awaitable<void> tick();
  // Asks the host for each resend put off while its stream's queue was full, where the queue
  // now has room for it; true while one is still put off. The run loop calls it after its events
  // so that a resend is asked as soon as the stream has taken half its queue, also when no
  // later output comes to ask it (the end of a flood).
  bool ask_put_off_resends();
  // One inbound coding message with its sender.
  asio::awaitable<void> handle_message(DeviceId sender, protocol::Coding message);
  asio::awaitable<void> on_host_event(hosts::CodingHostEvent event);
  // An event of a stream this device accepted (hosting role) or opened (viewing role).
  void on_stream_event(coding_stream::CodingStreamEvent event);
  // The router's refresh: the list is offered again as if nothing had been offered.
  void refresh();
  // The peer's coding grant changed: both roles forget what they hold for it.
  asio::awaitable<void> capability_changed(DeviceId peer);
  // The stop hook: attachments, their streams and leases, pending challenges and the views with
  // their streams end.
  void reset();

  // ---- Commands ----
  void get_coding_sessions() { publish_sessions(true); }
  asio::awaitable<void> attach_coding(DeviceId peer, std::string session_id, uint64_t from_offset);
  asio::awaitable<void> detach_coding(DeviceId peer, std::string session_id);
  asio::awaitable<void> take_coding_control(DeviceId peer, std::string session_id);
  void release_coding_control(const DeviceId& peer, const std::string& session_id);
  asio::awaitable<void> prove_coding_lease(DeviceId peer, std::string session_id, protocol::Digest32 nonce,
                                           base::Bytes signature);
  void send_coding_input(const DeviceId& peer, const std::string& session_id, InputAction action);
  asio::awaitable<void> enrol_coding(DeviceId peer, base::Bytes public_key, base::Bytes proof);
  asio::awaitable<void> forget_coding(DeviceId peer);

  // ---- Shared operations ----
  asio::awaitable<bool> store_key(const CodingKey& key);
  asio::awaitable<void> forget_enrolment(DeviceId peer, bool notify);

  // The host's event stream ended (the host handed a newer one out, or went): the next tick
  // subscribes again.
  void host_events_ended() { subscribed_ = false; }
  bool subscribed() const { return subscribed_; }

  bool loaded() const { return loaded_; }
  const std::vector<CodingKey>& keys() const { return keys_; }
  const std::map<std::string, CodingAttachment>& attachments() const { return attachments_; }
  const std::map<DeviceId, CodingChallenge>& challenges() const { return challenges_; }
  const std::vector<hosts::CodingHostSession>& host_sessions() const { return host_sessions_; }
  const std::vector<DeviceId>& offer_recipients() const { return recipients_; }
  const std::map<ViewKey, CodingView>& views() const { return views_; }
  const std::map<DeviceId, PeerList>& session_lists() const { return lists_; }
  uint64_t attach_counter() const { return attach_counter_; }

 private:
  asio::awaitable<SendResult> send_step(DeviceId peer, protocol::CodingStep step, protocol::Id16 operation_id);
  asio::awaitable<void> send_fresh(DeviceId peer, protocol::CodingStep step);
  // Loads the keys when the last load failed; false while it fails.
  asio::awaitable<bool> keys_ready();
  asio::awaitable<std::vector<DeviceId>> list_viewers();
  void take_sessions(std::vector<hosts::CodingHostSession> sessions);
  void forward(const std::string& session_id, WireMessage message);
  void forward_output(const std::string& session_id, uint64_t offset, std::string bytes);
  bool ask_resend(const std::string& session_id, CodingAttachment& a, uint64_t from, uint64_t held_back);
  const CodingAttachment* find_attachment(const std::string& session_id, const DeviceId& viewer) const;
  void drop_peer_hosting(const DeviceId& peer);
  asio::awaitable<void> subscribe();
  asio::awaitable<void> offer();

  asio::awaitable<void> on_attach(DeviceId sender, protocol::Id16 op, protocol::CodingAttach attach);
  void on_detach(DeviceId sender, const protocol::CodingDetach& detach);
  asio::awaitable<std::optional<ServiceError>> enrol_with(DeviceId self, DeviceId peer, base::Bytes public_key,
                                                          base::Bytes proof);
  asio::awaitable<CodingOutcome> enrol_outcome(DeviceId sender, const protocol::CodingEnrol& enrol);
  asio::awaitable<void> on_enrol(DeviceId sender, protocol::Id16 op, protocol::CodingEnrol enrol);
  asio::awaitable<void> on_enrolled(DeviceId sender, protocol::CodingEnrolled enrolled);
  asio::awaitable<void> on_lease_request(DeviceId sender, protocol::Id16 op, protocol::CodingLeaseRequest request);
  asio::awaitable<void> on_lease_proof(DeviceId sender, protocol::Id16 op, protocol::CodingLeaseProof proof);
  asio::awaitable<void> lease_result(DeviceId sender, protocol::Id16 op, std::string session_id,
                                     CodingOutcome outcome, protocol::Id16 lease_id = {}, uint64_t until_ms = 0);
  void laptop_stream_event(coding_stream::CodingStreamEvent event);

  // Viewing role.
  CodingView* find_view(const DeviceId& peer, const std::string& session_id);
  void publish_sessions(bool force);
  void publish_view_changed(const DeviceId& peer, const std::string& session_id, const CodingView& view);
  void forget_peer_views(const DeviceId& peer);
  void on_session_list(const DeviceId& peer, std::vector<protocol::CodingSessionEntry> entries);
  void on_attention(const DeviceId& peer, const protocol::CodingAttention& attention);
  void on_attached(const DeviceId& peer, const protocol::Id16& op, const protocol::CodingAttached& attached);
  void on_lease_challenge(const DeviceId& peer, const protocol::Id16& op, const protocol::CodingLeaseChallenge& c);
  void on_lease_result(const DeviceId& peer, const protocol::Id16& op, const protocol::CodingLeaseResult& result);
  void phone_stream_event(coding_stream::CodingStreamEvent event);
  void stream_message(const DeviceId& peer, const std::string& session_id, CodingView& view, WireMessage message);
  asio::awaitable<void> request_control(DeviceId peer, std::string session_id);
  asio::awaitable<void> view_tick();

  CodingPorts& ports_;
  // Enrolled keys.
  std::vector<CodingKey> keys_;
  bool loaded_ = false;
  // Hosting role.
  bool subscribed_ = false;
  bool listening_ = false;
  std::vector<hosts::CodingHostSession> host_sessions_;
  std::vector<DeviceId> recipients_;
  std::optional<std::vector<protocol::CodingSessionEntry>> last_offered_;
  Clock::time_point last_offered_at_{};
  std::optional<Clock::time_point> changed_at_;
  uint64_t generation_counter_ = 0;
  std::map<std::string, CodingAttachment> attachments_;
  std::map<DeviceId, CodingChallenge> challenges_;
  // Viewing role.
  std::map<DeviceId, PeerList> lists_;
  std::optional<std::vector<core::CodingSessionView>> published_;
  std::map<ViewKey, CodingView> views_;
  uint64_t attach_counter_ = 0;
};

// The list entry of one host session, every text cut at a character boundary.
protocol::CodingSessionEntry session_entry(const hosts::CodingHostSession& session);

// The stream key's SHA-256, which the control lease statement carries: the viewer signs it and the
// host checks it.
protocol::Digest32 stream_key_digest(const protocol::Digest32& stream_key);

}  // namespace korvane::coding
