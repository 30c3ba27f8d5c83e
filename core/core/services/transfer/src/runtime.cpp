#include <korvane/transfer/runtime.hpp>

#include <korvane/mls/group_send.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/transfer/delivery.hpp>
#include <korvane/transfer/io_wait.hpp>

#include <base/random.hpp>

#include <async/mpsc.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <set>

namespace korvane::transfer {

namespace {

namespace rq = storage::request;
using storage::FailureResult;
using storage::FileReceiptState;
using Action = protocol::FileTransferControlAction;

inline constexpr uint64_t kMessageLifetimeMs = 604800000;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A clipboard image older than kClipboardOfferMaxAgeMs when it arrives is dropped; a local age
// above the skew bound means the two wall clocks disagree, and then age is not judged at all.
inline constexpr uint64_t kClipboardClockSkewMs = 7500000;
inline constexpr std::string_view kClipboardImagesFolder = "clipboard-images";

bool png_name(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (auto& ch : tail) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return tail == ".png";
}

// Whether the path's parent folder is named `folder`.
bool in_folder(const std::string& path, std::string_view folder) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string_view parent(path.data(), slash);
  size_t before = parent.rfind('/');
  std::string_view last = before == std::string_view::npos ? parent : parent.substr(before + 1);
  return last == folder;
}

}  // namespace

base::Uuid fresh_id() {
  auto id = base::uuid_v4();
  return id ? *id : base::Uuid{};
}

// The store, worker and transport behind the engines' ports. Used only on the engine thread.
class Link final : public ReceiptStore, public ServePorts, public OfferPorts {
 public:
  explicit Link(Components c) : c_(std::move(c)) {}
  ~Link() {
    if (requests_) requests_->close();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const Components& components() const { return c_; }

  template <class T, class Build>
  FailureResult<T> call(Build build) {
    return c_.owner->call<T>(std::move(build));
  }

  // Reads the live connections once for the operation that follows.
  void refresh_paths() {
    paths_.reset();
    if (!c_.connections) return;
    auto connections = c_.connections;
    using Paths = std::optional<std::vector<PeerPath>>;
    auto got = wait_on<Paths>(c_.io, [connections]() -> asio::awaitable<Paths> { co_return co_await connections(); });
    if (got) paths_ = std::move(*got);
  }

  // Whether the peer holds the grant (clipboard or send_file) in that direction, and, when it
  // does, its direct conversation if that is established.
  struct Granted {
    bool granted = false;
    std::optional<base::Uuid> conversation;
  };
  FailureResult<Granted> granted_conversation(const protocol::DeviceId& peer, uint8_t direction, bool clipboard) {
    auto cap = clipboard ? storage::Capability::clipboard : storage::Capability::send_file;
    auto granted = call<bool>([&](auto reply) { return rq::Trust{rq::HasGrant{peer, direction, cap, std::move(reply)}}; });
    if (!granted) return base::unexpected(granted.error());
    if (!*granted) return Granted{};
    auto found = call<std::optional<storage::StoredDirectConversation>>(
        [&](auto reply) { return rq::FindDirectConversation{peer, std::move(reply)}; });
    if (!found) return base::unexpected(found.error());
    if (!*found || !storage::is_established((*found)->setup_state)) return Granted{true, std::nullopt};
    return Granted{true, (*found)->conversation_id};
  }

  // The peer's established direct conversation, when the grant in that direction is held.
  std::optional<base::Uuid> conversation(const protocol::DeviceId& peer, uint8_t direction, bool clipboard) {
    auto found = granted_conversation(peer, direction, clipboard);
    if (!found) return std::nullopt;
    return found->conversation;
  }

  // Seals the content in the conversation; a direct message is handed to the transport, any
  // other is left in the outbox. True when sent.
  bool seal_and_send(const protocol::DeviceId& peer, const base::Uuid& conversation, protocol::ApplicationContent content,
                     bool direct, uint64_t now_ms) {
    if (!c_.worker) return false;
    mls_service::GroupSend g;
    g.conversation_id = conversation;
    g.message_id = fresh_id();
    g.nonce = fresh_id();
    g.created_at_ms = int64_t(now_ms);
    g.expires_at_ms = int64_t(saturating_add(now_ms, kMessageLifetimeMs));
    g.content = std::move(content);
    g.skip_outbox = direct;
    auto worker = c_.worker;
    auto send = c_.send_direct;
    auto sent = wait_on<bool>(c_.io, [worker, g = std::move(g), direct, peer, send]() -> asio::awaitable<bool> {
      auto sealed = co_await mls_service::group_send(*worker, g);
      if (!sealed) co_return false;
      if (!direct) co_return true;
      if (!send) co_return false;
      co_return co_await send(peer, std::move(sealed->envelope));
    });
    return sent.value_or(false);
  }

  // Queues a chunk request for the request task, which seals and sends the queued requests one
  // after another in the order they were queued. The run loop does not wait for them: sealing
  // waits its turn at the worker and sending waits for the origin to take the request, about
  // 15 ms a chunk in all, during which the loop would write and check no frames. Nothing learns a
  // request's outcome: a lost one is asked again once its in-flight entry is 30 s old.
  void queue_chunk_request(const protocol::DeviceId& peer, const base::Uuid& conversation,
                           protocol::FileChunkRequest request, uint64_t now_ms) {
    if (!c_.worker || !c_.send_direct) return;
    QueuedRequest q{peer, {}};
    q.message.conversation_id = conversation;
    q.message.message_id = fresh_id();
    q.message.nonce = fresh_id();
    q.message.created_at_ms = int64_t(now_ms);
    q.message.expires_at_ms = int64_t(saturating_add(now_ms, kMessageLifetimeMs));
    q.message.content = std::move(request);
    q.message.skip_outbox = true;
    if (!requests_) {
      auto [tx, rx] = async::mpsc::unbounded_channel<QueuedRequest>();
      requests_.emplace(std::move(tx));
      asio::co_spawn(c_.io, send_requests(std::move(rx), c_.worker, c_.send_direct, unsent_), asio::detached);
    }
    ++*unsent_;
    if (!requests_->try_send(std::move(q))) --*unsent_;
  }
  size_t unsent_requests() const { return unsent_->load(); }

  // A served chunk's frames, sealed as one batch in the peer's conversation; none when the peer
  // may not be sent to or the worker did not seal them.
  // The frames' bytes are taken over.
  std::optional<std::vector<base::Bytes>> seal_frames(ChunkFrames& job, uint64_t now_ms) {
    if (!c_.worker) return std::nullopt;
    auto conv = conversation(job.peer, storage::kOutbound, job.clipboard);
    if (!conv) return std::nullopt;
    mls_service::TransferBatch batch;
    batch.conversation_id = *conv;
    batch.created_at_ms = int64_t(now_ms);
    batch.expires_at_ms = int64_t(saturating_add(now_ms, kMessageLifetimeMs));
    batch.skip_outbox = true;
    for (auto& f : job.frames) {
      mls_service::TransferFrame tf;
      tf.chunk = protocol::FileChunk{f.transfer_id, f.chunk_index, f.frame_index, f.frame_count, std::move(f.bytes)};
      tf.message_id = fresh_id();
      tf.nonce = fresh_id();
      batch.frames.push_back(std::move(tf));
    }
    auto worker = c_.worker;
    using Sealed = std::optional<std::vector<base::Bytes>>;
    // The frames are handed on to the worker, not copied once more.
    auto sealed = wait_on<Sealed>(c_.io, [worker, batch = std::move(batch)]() mutable -> asio::awaitable<Sealed> {
      auto got = co_await mls_service::transfer_batch(*worker, std::move(batch));
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    });
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  }

  // ReceiptStore.
  FailureResult<std::optional<storage::StoredFileReceipt>> get_receipt(const base::Uuid& id) override {
    return call<std::optional<storage::StoredFileReceipt>>(
        [&](auto reply) { return rq::Transfer{rq::GetReceipt{id, std::move(reply)}}; });
  }
  FailureResult<bool> record_chunk(const base::Uuid& id, uint32_t chunk, uint64_t bytes, uint64_t now_ms) override {
    return call<bool>([&](auto reply) { return rq::Transfer{rq::RecordChunk{id, chunk, bytes, now_ms, std::move(reply)}}; });
  }
  FailureResult<std::vector<uint32_t>> list_received_chunks(const base::Uuid& id) override {
    return call<std::vector<uint32_t>>(
        [&](auto reply) { return rq::Transfer{rq::ListReceivedChunks{id, std::move(reply)}}; });
  }
  using ReceiptStore::set_receipt_state;
  FailureResult<bool> set_receipt_state(const base::Uuid& id, FileReceiptState state, uint64_t now_ms,
                                        const std::optional<std::string>& final_path) override {
    return call<bool>(
        [&](auto reply) { return rq::Transfer{rq::SetReceiptState{id, state, now_ms, std::move(reply), final_path}}; });
  }
  FailureResult<std::optional<std::string>> delete_receipt(const base::Uuid& id) override {
    return call<std::optional<std::string>>(
        [&](auto reply) { return rq::Transfer{rq::DeleteReceipt{id, std::move(reply)}}; });
  }
  FailureResult<std::vector<storage::StoredFileReceipt>> list_active_receipts(uint64_t limit) override {
    return call<std::vector<storage::StoredFileReceipt>>(
        [&](auto reply) { return rq::Transfer{rq::ListReceiptsInState{limit, std::move(reply)}}; });
  }
  FailureResult<std::vector<storage::StoredFileReceipt>> list_ended_receipts(uint64_t limit) override {
    return call<std::vector<storage::StoredFileReceipt>>(
        [&](auto reply) { return rq::Transfer{rq::ListReceiptsInState{limit, std::move(reply), true}}; });
  }
  FailureResult<storage::StoredFileReceipt> create_receipt(const storage::StoredFileReceipt& r) override {
    return call<storage::StoredFileReceipt>(
        [&](auto reply) { return rq::Transfer{rq::CreateReceipt{r, std::move(reply)}}; });
  }
  FailureResult<std::vector<storage::ExpiredReceipt>> expire_receipts(uint64_t now_ms) override {
    return call<std::vector<storage::ExpiredReceipt>>(
        [&](auto reply) { return rq::Transfer{rq::ExpireReceipts{now_ms, std::move(reply)}}; });
  }
  FailureResult<bool> origin_may_send(const protocol::DeviceId& origin, bool clipboard) override {
    auto cap = clipboard ? storage::Capability::clipboard : storage::Capability::send_file;
    return call<bool>(
        [&](auto reply) { return rq::Trust{rq::HasGrant{origin, storage::kInbound, cap, std::move(reply)}}; });
  }

  // ServePorts and OfferPorts.
  FailureResult<std::optional<storage::StoredFileOffer>> get_offer(const base::Uuid& id) override {
    return call<std::optional<storage::StoredFileOffer>>(
        [&](auto reply) { return rq::Transfer{rq::GetOffer{id, std::move(reply)}}; });
  }
  FailureResult<bool> may_serve(const base::Uuid& id, const protocol::DeviceId& peer, uint64_t now_ms) override {
    return call<bool>([&](auto reply) { return rq::Transfer{rq::MayServeOffer{id, peer, now_ms, std::move(reply)}}; });
  }
  FailureResult<bool> may_send_to(const protocol::DeviceId& peer, bool clipboard) override {
    auto found = granted_conversation(peer, storage::kOutbound, clipboard);
    if (!found) return base::unexpected(found.error());
    return found->conversation.has_value();
  }
  FailureResult<Eligibility> eligibility(const protocol::DeviceId& peer, bool clipboard) override {
    auto found = granted_conversation(peer, storage::kOutbound, clipboard);
    if (!found) return base::unexpected(found.error());
    if (!found->granted) return Eligibility::never;
    return found->conversation ? Eligibility::now : Eligibility::later;
  }
  bool origin_connected(const protocol::DeviceId& origin) override { return connected(origin); }
  // Waits for the transport's answer to a connection request; the answer itself is not used.
  void connect(const protocol::DeviceId& peer) {
    auto ensure = c_.ensure_connected;
    if (!ensure) return;
    (void)wait_on<bool>(c_.io, [ensure, peer]() -> asio::awaitable<bool> {
      co_await ensure(peer);
      co_return true;
    });
  }
  bool connected(const protocol::DeviceId& peer) override {
    if (!paths_) return false;
    return std::any_of(paths_->begin(), paths_->end(), [&](const PeerPath& p) { return p.device == peer; });
  }
  // Relayed when every live connection to the peer goes through a relay.
  bool relayed(const protocol::DeviceId& peer) override {
    if (!paths_) return false;
    bool any = false;
    for (const auto& p : *paths_) {
      if (p.device != peer) continue;
      if (p.kind != kRelayedPath) return false;
      any = true;
    }
    return any;
  }
  FailureResult<std::vector<storage::ReleasedOffer>> release_finished_offers(uint64_t now_ms, uint64_t limit) override {
    return call<std::vector<storage::ReleasedOffer>>(
        [&](auto reply) { return rq::Transfer{rq::ListFinishedOffers{now_ms, limit, std::move(reply)}}; });
  }
  FailureResult<void> put_offer(const storage::StoredFileOffer& offer) override {
    return call<void>([&](auto reply) { return rq::Transfer{rq::PutOffer{offer, std::move(reply)}}; });
  }
  FailureResult<void> add_recipients(const base::Uuid& id, const std::vector<protocol::DeviceId>& devices) override {
    return call<void>([&](auto reply) { return rq::Transfer{rq::AddOfferRecipients{id, devices, std::move(reply)}}; });
  }
  FailureResult<bool> settle_recipient(const base::Uuid& id, const protocol::DeviceId& device) override {
    return call<bool>([&](auto reply) { return rq::Transfer{rq::SettleRecipient{id, device, std::move(reply)}}; });
  }
  FailureResult<std::vector<protocol::DeviceId>> trusted_devices(size_t limit) override {
    auto listed = call<storage::DeviceList>(
        [&](auto reply) { return rq::Trust{rq::ListDevices{int64_t(limit), false, std::move(reply)}}; });
    if (!listed) return base::unexpected(listed.error());
    std::vector<protocol::DeviceId> out;
    for (const auto& d : listed->devices) out.push_back(d.device_id);
    return out;
  }
  bool round_peer(const protocol::DeviceId& peer) override {
    auto round = call<std::vector<storage::DeviceId>>(
        [&](auto reply) { return rq::Network{rq::ListRoundPeers{std::move(reply)}}; });
    return round && std::find(round->begin(), round->end(), peer) != round->end();
  }
  bool send_offer(const protocol::DeviceId& peer, const protocol::FileOffer& offer) override {
    auto conv = conversation(peer, storage::kOutbound, offer.clipboard);
    if (!conv) return false;
    return seal_and_send(peer, *conv, offer, false, offer.offered_at_ms);
  }
  FailureResult<std::vector<storage::UnsettledOffer>> unsettled_offers(uint64_t now_ms, uint64_t limit) override {
    return call<std::vector<storage::UnsettledOffer>>(
        [&](auto reply) { return rq::Transfer{rq::ListUnsettledOffers{now_ms, limit, std::move(reply)}}; });
  }

 private:
  struct QueuedRequest {
    protocol::DeviceId peer;
    mls_service::GroupSend message;
  };
  using Worker = std::shared_ptr<const mls_worker::Handle<mls_service::Device>>;
  using Send = std::function<asio::awaitable<bool>(const protocol::DeviceId&, base::Bytes)>;

  // The request task: until the queue closes with the link, each queued request is sealed and
  // handed to the transport before the next one starts.
  static asio::awaitable<void> send_requests(async::mpsc::Receiver<QueuedRequest> queue, Worker worker, Send send,
                                             std::shared_ptr<std::atomic<size_t>> unsent) {
    for (;;) {
      auto next = co_await queue.recv();
      if (!next) co_return;
      try {
        auto sealed = co_await mls_service::group_send(*worker, next->message);
        if (sealed) (void)co_await send(next->peer, std::move(sealed->envelope));
      } catch (...) {
        // A request that fails to go is like one that did not arrive.
      }
      --*unsent;
    }
  }

  Components c_;
  std::optional<std::vector<PeerPath>> paths_;
  std::optional<async::mpsc::Sender<QueuedRequest>> requests_;
  std::shared_ptr<std::atomic<size_t>> unsent_ = std::make_shared<std::atomic<size_t>>(0);
};

struct PendingOffer {
  protocol::FileOffer offer;
  uint64_t expires_at_ms = 0;
};

// The last 64 transfers that ended here (completed, failed, cancelled or declined), each with its
// origin, when known, and how it ended for the origin: `completed`, or `stopped` for every other end.
class EndedTransfers {
 public:
  struct End {
    std::optional<protocol::DeviceId> origin;
    Action action = Action::stopped;
  };
  // A transfer recorded already keeps its first end; beyond 64 the oldest goes.
  void insert(const base::Uuid& id, End end) {
    if (find(id)) return;
    if (ring_.size() >= kStoppedRing) ring_.pop_front();
    ring_.emplace_back(id, std::move(end));
  }
  const End* find(const base::Uuid& id) const {
    auto it = std::find_if(ring_.begin(), ring_.end(), [&](const auto& e) { return e.first == id; });
    return it == ring_.end() ? nullptr : &it->second;
  }

 private:
  std::deque<std::pair<base::Uuid, End>> ring_;
};

struct TransferRuntime::State {
  explicit State(Components c)
      : link(std::move(c)), receiver(link), server(link),
        reports(std::make_shared<DeliveryReports>(link.components().wake)) {}

  Link link;
  Receiver receiver;
  Server server;
  // Each served peer's delivery, and the peers whose delivery took a job since the run loop
  // last served them.
  std::shared_ptr<DeliveryReports> reports;
  std::map<protocol::DeviceId, std::unique_ptr<Delivery>> deliveries;
  std::map<base::Uuid, PendingOffer> pending;
  // Own offers waiting for recipients whose direct conversation is still being set up; the live
  // offers in the store are put back on it once, before the first tick or offer (`restore`).
  WaitingOffers waiting;
  bool restored = false;
  // The clipboard image offers received since start; their receipts are not listed.
  std::set<base::Uuid> clipboard_offers;
  // The last transfers that ended here, whose offer, should its origin send it again, is a repeat.
  EndedTransfers ended;
  uint64_t last_sweep_ms = 0;
  asio::thread_pool engine{1};

  // Runs f on the engine thread and resumes with its result on the caller's executor.
  template <class F>
  asio::awaitable<std::vector<Published>> run(F& f) {
    auto job = [this, f = std::move(f)]() mutable -> asio::awaitable<std::vector<Published>> {
      link.refresh_paths();
      std::vector<Published> out;
      f(out);
      co_return out;
    };
    auto executor = engine.get_executor();
    co_return co_await asio::co_spawn(executor, std::move(job), asio::use_awaitable);
  }

  // Carries out the receiving engine's effects: requests and controls are sent, the rest is
  // published.
  void carry_out(std::vector<Effect> effects, uint64_t now_ms, std::vector<Published>& out) {
    std::vector<protocol::DeviceId> connecting;
    // The origins told of a transfer's end.
    std::map<base::Uuid, protocol::DeviceId> told;
    for (const auto& e : effects)
      if (const auto* c = std::get_if<SendControl>(&e)) told.emplace(c->transfer_id, c->origin);
    for (auto& e : effects) {
      if (auto* r = std::get_if<RequestChunks>(&e)) {
        auto receipt = link.get_receipt(r->transfer_id);
        bool clipboard = receipt && *receipt && (*receipt)->clipboard;
        auto conv = link.conversation(r->origin, storage::kInbound, clipboard);
        if (!conv) continue;
        for (uint32_t chunk : r->chunks)
          link.queue_chunk_request(r->origin, *conv, protocol::FileChunkRequest{r->transfer_id, chunk}, now_ms);
      } else if (auto* c = std::get_if<SendControl>(&e)) {
        send_control(c->origin, c->transfer_id, c->action, c->clipboard, now_ms, storage::kInbound);
      } else if (auto* k = std::get_if<ConnectOrigin>(&e)) {
        // One connection request per origin, however many of its receipts wait.
        if (std::find(connecting.begin(), connecting.end(), k->origin) == connecting.end()) {
          connecting.push_back(k->origin);
          link.connect(k->origin);
        }
      } else {
        std::visit(
            [&](auto& v) {
              using V = std::decay_t<decltype(v)>;
              // A transfer that ended leaves the pending offers too: it cannot be accepted again.
              if constexpr (std::is_same_v<V, TransferCompleted> || std::is_same_v<V, TransferFailed> ||
                            std::is_same_v<V, TransferCancelled>) {
                auto to = told.find(v.transfer_id);
                end_transfer(v.transfer_id, to == told.end() ? std::nullopt : std::optional(to->second),
                             std::is_same_v<V, TransferCompleted> ? Action::completed : Action::stopped);
              }
              if constexpr (!std::is_same_v<V, RequestChunks> && !std::is_same_v<V, SendControl> &&
                            !std::is_same_v<V, ConnectOrigin>)
                out.push_back(std::move(v));
            },
            e);
      }
    }
  }

  // The peer's delivery, made (and its task started) on first use; none without a transport.
  Delivery* delivery(const protocol::DeviceId& peer) {
    if (auto it = deliveries.find(peer); it != deliveries.end()) return it->second.get();
    const auto& c = link.components();
    if (!c.send_direct) return nullptr;
    auto made = std::make_unique<Delivery>(peer, c.io, c.send_direct, server.stopped_set(peer), reports);
    return deliveries.emplace(peer, std::move(made)).first->second.get();
  }

  // Serves the peer's queued chunk requests, one chunk at a time, while its delivery has room for
  // a job; the delivery task's report brings the run loop back for the rest.
  void serve(const protocol::DeviceId& peer, uint64_t now_ms, std::vector<Published>& out) {
    for (;;) {
      auto* d = delivery(peer);
      if (!d || !d->has_room() || server.queued(peer) == 0) return;
      auto effects = server.serve(peer, 1, now_ms);
      const bool served = std::any_of(effects.begin(), effects.end(),
                                      [](const auto& e) { return std::holds_alternative<ChunkFrames>(e); });
      carry_out(std::move(effects), now_ms, out);
      if (!served) return;
    }
  }

  void carry_out(std::vector<ServeEffect> effects, uint64_t now_ms, std::vector<Published>& out) {
    // A chunk's progress is published only once its frames were handed to the peer's delivery.
    bool delivered = true;
    for (auto& e : effects) {
      if (auto* job = std::get_if<ChunkFrames>(&e)) {
        delivered = false;
        auto sealed = link.seal_frames(*job, now_ms);
        auto* d = sealed ? delivery(job->peer) : nullptr;
        if (d) delivered = !d->enqueue(DeliveryJob{job->transfer_id, std::move(*sealed)});
      } else if (auto* c = std::get_if<ControlToPeer>(&e)) {
        send_control(c->peer, c->transfer_id, c->action, c->clipboard, c->at_ms, storage::kOutbound);
      } else if (std::holds_alternative<ChunkServed>(e)) {
        if (delivered) out.push_back(std::move(std::get<ChunkServed>(e)));
      } else if (auto* released = std::get_if<OfferReleased>(&e)) {
        waiting.drop(released->transfer_id);
        out.push_back(std::move(*released));
      } else {
        std::visit(
            [&](auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (!std::is_same_v<V, ChunkFrames> && !std::is_same_v<V, ControlToPeer>)
                out.push_back(std::move(v));
            },
            e);
      }
    }
  }

  // A control message is sent without a report; a lost one is not repeated.
  void send_control(const protocol::DeviceId& peer, const base::Uuid& id, Action action, bool clipboard,
                    uint64_t now_ms, uint8_t direction) {
    auto conv = link.conversation(peer, direction, clipboard);
    if (!conv) return;
    (void)link.seal_and_send(peer, *conv, protocol::FileTransferControl{id, now_ms, action}, false, now_ms);
  }

  void run_sweep(uint64_t now_ms, std::vector<Published>& out) {
    last_sweep_ms = now_ms;
    auto swept = sweep(server, receiver, now_ms);
    carry_out(std::move(swept.released), now_ms, out);
    carry_out(std::move(swept.expired), now_ms, out);
  }

  // The offering step: a file to the chosen recipients, or a clipboard image to every device
  // that may receive one.
  void offer(const std::string& source_path, const std::vector<protocol::DeviceId>& recipients, bool clipboard,
             uint64_t now_ms, std::vector<Published>& out) {
    OfferRequest request;
    request.source_path = source_path;
    request.recipients = recipients;
    request.clipboard = clipboard;
    request.transfer_id = fresh_id();
    request.self = link.components().self;
    request.now_ms = now_ms;
    if (clipboard && link.components().server_time_ms) request.server_time_ms = link.components().server_time_ms();
    restore(now_ms, out);
    auto result = transfer::offer_file(link, request, waiting);
    for (auto& code : result.errors) out.push_back(PublishError{std::move(code)});
  }

  // The transfer ended here: it leaves the pending offers, and an offer of it is a repeat from now
  // on. Its origin is the one told of the end, else the pending offer's.
  void end_transfer(const base::Uuid& id, std::optional<protocol::DeviceId> origin, Action how) {
    if (auto it = pending.find(id); it != pending.end()) {
      if (!origin) origin = it->second.offer.origin_device_id;
      pending.erase(it);
    }
    ended.insert(id, {origin, how});
  }

  // Cancelling: the receiver tells the origin of an active receipt. A pending offer without one
  // (declined before it was accepted) tells its origin `stopped` all the same, so that the origin
  // settles this device and releases the offer instead of offering it again after its restarts.
  void cancel(const base::Uuid& id, uint64_t now_ms, std::vector<Published>& out) {
    auto effects = receiver.cancel(id, now_ms);
    const bool told = std::any_of(effects.begin(), effects.end(),
                                  [](const Effect& e) { return std::holds_alternative<SendControl>(e); });
    if (auto it = pending.find(id); it != pending.end() && !told) {
      const auto& offer = it->second.offer;
      effects.insert(effects.begin(), SendControl{id, offer.origin_device_id, Action::stopped, offer.clipboard});
    }
    carry_out(std::move(effects), now_ms, out);
  }

  // Puts the live offers of the store back on the waiting list, once: what waited before a restart
  // goes out all the same. Offers made since the start wait already. Offers whose source is no
  // longer the file offered had their recipients settled instead: they are released at once.
  void restore(uint64_t now_ms, std::vector<Published>& out) {
    if (restored) return;
    const auto& c = link.components();
    std::optional<uint64_t> server = c.server_time_ms ? c.server_time_ms() : std::nullopt;
    auto settled = waiting.restore(link, c.self, now_ms, server);
    restored = settled.has_value();
    if (settled && *settled > 0) run_sweep(now_ms, out);
  }

  // Remembers an offer from its origin; true when it is new.
  bool remember(const protocol::FileOffer& offer, uint64_t now_ms) {
    std::erase_if(pending, [&](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
    if (auto it = pending.find(offer.transfer_id); it != pending.end()) return false;  // a repeat, or a clash
    size_t from_origin = 0;
    for (const auto& [id, p] : pending) from_origin += p.offer.origin_device_id == offer.origin_device_id;
    if (pending.size() >= kPendingOffers || from_origin >= kPendingOffersPerOrigin) return false;
    PendingOffer p{offer, std::min(offer.expires_at_ms, saturating_add(now_ms, kMessageLifetimeMs))};
    p.offer.expires_at_ms = p.expires_at_ms;
    pending.emplace(offer.transfer_id, std::move(p));
    return true;
  }

  void inbound_offer(const protocol::DeviceId& sender, const protocol::FileOffer& offer, uint64_t now_ms,
                     std::vector<Published>& out) {
    if (offer.origin_device_id != sender) return;
    if (protocol::validate_file_offer(offer) != protocol::FileOfferCheck::valid) return;
    if (offer.clipboard ? !clipboard_offer_admitted(offer, now_ms) : !granted(sender, false)) return;
    // An origin that restarts offers again what this device has not settled with it: an offer of
    // a transfer that ended here, or that has a receipt (being pulled, landed, or kept from before
    // a restart of this device), is a repeat. A repeat of one that ended is answered with one
    // control, as its end was, so that an origin that missed that answer settles this device now;
    // only the transfer's own origin is answered. A repeat of one still being pulled changes nothing.
    const auto answer = [&](Action action) {
      send_control(sender, offer.transfer_id, action, offer.clipboard, now_ms, storage::kInbound);
    };
    if (const auto* end = ended.find(offer.transfer_id)) {
      if (end->origin == sender) answer(end->action);
      return;
    }
    auto receipt = link.get_receipt(offer.transfer_id);
    if (!receipt) {
      out.push_back(PublishError{std::string(storage::core_error_code(receipt.error()))});
      return;
    }
    if (*receipt) {
      const auto& r = **receipt;
      if (r.origin_device_id == sender && r.state != FileReceiptState::Active)
        answer(r.state == FileReceiptState::Complete ? Action::completed : Action::stopped);
      return;
    }
    if (!remember(offer, now_ms)) return;
    const auto& kept = pending.at(offer.transfer_id).offer;
    if (kept.clipboard) {
      clipboard_offers.insert(kept.transfer_id);
      out.push_back(ClipboardOfferReceived{kept});
    } else {
      out.push_back(OfferReceived{kept, transfer_io::display_name(kept.file_name)});
    }
  }

  bool granted(const protocol::DeviceId& origin, bool clipboard) {
    auto may = link.origin_may_send(origin, clipboard);
    return may && *may;
  }

  // A clipboard image: a PNG name, at most 16 MiB, the clipboard grant, and fresh. Its age is
  // taken on the server clock when both sides know it, else on the wall clocks.
  bool clipboard_offer_admitted(const protocol::FileOffer& offer, uint64_t now_ms) {
    if (offer.size_bytes > kClipboardImageMaxBytes || !png_name(offer.file_name)) return false;
    if (!granted(offer.origin_device_id, true)) return false;
    const auto& clock = link.components().server_time_ms;
    std::optional<uint64_t> server = clock ? clock() : std::nullopt;
    if (server && offer.made_at_server_ms) {
      uint64_t age = *server > *offer.made_at_server_ms ? *server - *offer.made_at_server_ms : 0;
      return age <= kClipboardOfferMaxAgeMs;
    }
    uint64_t age = now_ms > offer.offered_at_ms ? now_ms - offer.offered_at_ms : 0;
    return age > kClipboardClockSkewMs || age <= kClipboardOfferMaxAgeMs;
  }

  // Clipboard images are the clipboard's business, not the transfer list's.
  bool receipt_hidden(const storage::StoredFileReceipt& r) const {
    return clipboard_offers.count(r.transfer_id) > 0 || in_folder(r.partial_path, kClipboardImagesFolder);
  }

  void inbound_control(const protocol::DeviceId& sender, const protocol::FileTransferControl& control,
                       uint64_t now_ms, std::vector<Published>& out) {
    auto receipt = link.get_receipt(control.transfer_id);
    if (!receipt) return;
    if (control.action == Action::stopped || control.action == Action::completed) {
      server.stop_serving(sender, control.transfer_id);
      (void)link.settle_recipient(control.transfer_id, sender);
      run_sweep(now_ms, out);
      return;
    }
    if (!*receipt || (*receipt)->origin_device_id != sender) return;
    auto moved = link.set_receipt_state(control.transfer_id, FileReceiptState::Failed, now_ms);
    if (!moved || !*moved) return;
    // The partial file goes before the receipt, as in a cancel: a stop in between leaves a failed
    // receipt, whose file, if still there, the first tick after the start removes.
    (void)transfer_io::remove_file((*receipt)->partial_path);
    (void)link.delete_receipt(control.transfer_id);
    receiver.forget(control.transfer_id);
    end_transfer(control.transfer_id, sender, Action::stopped);
    out.push_back(TransferFailed{control.transfer_id});
  }
};

TransferRuntime::TransferRuntime(Components components) : s_(std::make_unique<State>(std::move(components))) {}

TransferRuntime::~TransferRuntime() {
  s_->engine.join();
}

asio::awaitable<std::vector<Published>> TransferRuntime::offer_file(const std::string& source_path,
                                                                    const std::vector<protocol::DeviceId>& recipients,
                                                                    uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, source_path, recipients, now_ms](std::vector<Published>& out) {
    s->offer(source_path, recipients, false, now_ms, out);
  };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Published>> TransferRuntime::post_clipboard_image(const std::string& source_path,
                                                                              uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, source_path, now_ms](std::vector<Published>& out) { s->offer(source_path, {}, true, now_ms, out); };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Published>> TransferRuntime::accept(base::Uuid transfer_id, const std::string& destination,
                                                                uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, transfer_id, destination, now_ms](std::vector<Published>& out) {
    auto it = s->pending.find(transfer_id);
    if (it == s->pending.end()) {
      out.push_back(PublishError{"invalid_input"});
      return;
    }
    auto offer = it->second.offer;
    auto effects = s->receiver.accept(offer, destination, now_ms);
    if (offer.size_bytes > kDirectOnlyBytes && s->link.relayed(offer.origin_device_id))
      out.push_back(PublishError{"needs_direct_path"});
    s->carry_out(std::move(effects), now_ms, out);
  };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Published>> TransferRuntime::cancel(base::Uuid transfer_id, uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, transfer_id, now_ms](std::vector<Published>& out) {
    s->cancel(transfer_id, now_ms, out);
  };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Published>> TransferRuntime::list() {
  auto* s = s_.get();
  auto job = [s](std::vector<Published>& out) {
    auto listed = s->link.call<std::vector<storage::StoredFileReceipt>>(
        [](auto reply) { return rq::Transfer{rq::ListRecentReceipts{kListedReceipts, std::move(reply)}}; });
    if (!listed) {
      out.push_back(PublishError{std::string(storage::core_error_code(listed.error()))});
      return;
    }
    std::erase_if(*listed, [s](const auto& r) { return s->receipt_hidden(r); });
    out.push_back(ReceiptsListed{std::move(*listed)});
  };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Published>> TransferRuntime::dismiss(base::Uuid transfer_id) {
  auto* s = s_.get();
  auto job = [s, transfer_id](std::vector<Published>& out) {
    auto r = s->link.call<bool>([&](auto reply) {
      return rq::Transfer{rq::DeleteReceiptUnlessState{transfer_id, FileReceiptState::Active, std::move(reply)}};
    });
    if (!r) out.push_back(PublishError{std::string(storage::core_error_code(r.error()))});
  };
  auto deleted = co_await s->run(job);
  if (!deleted.empty()) co_return deleted;
  co_return co_await list();
}

asio::awaitable<std::vector<Published>> TransferRuntime::withdraw(base::Uuid transfer_id, uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, transfer_id, now_ms](std::vector<Published>& out) {
    (void)s->link.call<bool>([&](auto reply) { return rq::Transfer{rq::WithdrawOffer{transfer_id, std::move(reply)}}; });
    s->waiting.drop(transfer_id);
    s->run_sweep(now_ms, out);
  };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Published>> TransferRuntime::peer_message(protocol::DeviceId sender, uint8_t kind,
                                                                      const base::Bytes& body, uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, sender, kind, body, now_ms](std::vector<Published>& out) {
    auto content = application_wire::decode_content(body);
    if (!content) return;
    if (const auto* offer = std::get_if<protocol::FileOffer>(&*content); offer && kind == 0) {
      s->inbound_offer(sender, *offer, now_ms, out);
    } else if (const auto* request = std::get_if<protocol::FileChunkRequest>(&*content); request && kind == 1) {
      s->server.queue_request(sender, request->transfer_id, request->chunk_index);
      s->serve(sender, now_ms, out);
    } else if (const auto* chunk = std::get_if<protocol::FileChunk>(&*content); chunk && kind == 2) {
      FrameIn frame{chunk->transfer_id, chunk->chunk_index, chunk->frame_index, chunk->frame_count, chunk->bytes};
      s->carry_out(s->receiver.receive_frame(frame, sender, now_ms), now_ms, out);
    } else if (const auto* control = std::get_if<protocol::FileTransferControl>(&*content); control && kind == 3) {
      s->inbound_control(sender, *control, now_ms, out);
    }
  };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Published>> TransferRuntime::serve_delivered(uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, now_ms](std::vector<Published>& out) {
    for (const auto& peer : s->reports->take()) s->serve(peer, now_ms, out);
  };
  co_return co_await s->run(job);
}

size_t TransferRuntime::unsent_requests() const { return s_->link.unsent_requests(); }

asio::awaitable<std::vector<Published>> TransferRuntime::tick(uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, now_ms](std::vector<Published>& out) {
    s->carry_out(s->receiver.tick(now_ms), now_ms, out);
    s->restore(now_ms, out);
    // Recipients settled while their offer waited: the offer is released without waiting for the
    // periodic sweep, as when a recipient stops.
    const size_t settled = s->waiting.deliver(s->link, now_ms);
    if (settled > 0 || now_ms >= s->last_sweep_ms + kSweepIntervalMs) s->run_sweep(now_ms, out);
  };
  co_return co_await s->run(job);
}

}  // namespace korvane::transfer
