/*
 * Runs the clipboard steps one at a time on a thread of their own, so that the caller's executor
 * stays free while they wait. Each public coroutine packs its arguments into a job, and State::run
 * hands the job to a one-thread pool and resumes the caller with the resulting events. On that
 * thread the Clipboard works synchronously and calls back through Link, which asks the store's
 * owner or waits for the messaging worker to seal a message. The jobs hold a plain pointer to the
 * shared State, so the destructor has to wait for them before the State goes.
 */
#include <korvane/clipboard/runtime.hpp>

#include <korvane/kernel/inbound.hpp>
#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/mls/continuity.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/transfer/io_wait.hpp>

#include <base/random.hpp>

#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace korvane::clipboard {

namespace {

namespace rq = storage::request;
using storage::FailureResult;

// The store, the worker and the server clock behind the clipboard's ports, used on its thread.
class Link final : public ClipboardPorts {
 public:
  explicit Link(transfer::Components c) : c_(std::move(c)) {}

  // T names the answer's type. The build callback receives the reply end and puts it into the
  // request it makes, so the answer finds its way back to this call.
  template <class T, class Build>
  FailureResult<T> call(Build build) {
    return c_.owner->call<T>(std::move(build));
  }

  FailureResult<storage::ClipboardPostOutcome> save_post(const storage::ClipboardPost& post) override {
    return call<storage::ClipboardPostOutcome>(
        [&](auto reply) { return rq::Conversation{rq::SaveLocalClipboardPost{post, std::move(reply)}}; });
  }
  FailureResult<std::vector<storage::StoredClipboardPost>> list_posts(int64_t limit, uint64_t now_ms) override {
    return call<std::vector<storage::StoredClipboardPost>>(
        [&](auto reply) { return rq::Conversation{rq::ListClipboardPosts{limit, now_ms, std::move(reply)}}; });
  }
  FailureResult<std::optional<ContentHash>> delete_post(const base::Uuid& post_id) override {
    return call<std::optional<ContentHash>>(
        [&](auto reply) { return rq::Conversation{rq::DeleteClipboardPost{post_id, std::move(reply)}}; });
  }
  FailureResult<int64_t> purge(uint64_t now_ms) override {
    // The cast is explicit because the request is brace-initialised, where an implicit change from
    // unsigned to signed would not compile.
    return call<int64_t>(
        [&](auto reply) { return rq::Conversation{rq::PurgeExpiredClipboard{int64_t(now_ms), std::move(reply)}}; });
  }
  // Keeps the listed devices that hold an outbound clipboard grant and maps them to their direct
  // conversations. A granted device without an established conversation is skipped, while a store
  // failure at any step fails the whole call instead of returning a shorter list.
  FailureResult<std::vector<base::Uuid>> recipient_conversations() override {
    auto listed = call<storage::DeviceList>(
        [&](auto reply) { return rq::Trust{rq::ListDevices{storage::kMaxDeviceList, false, std::move(reply)}}; });
    if (!listed) return base::unexpected(listed.error());
    std::vector<base::Uuid> out;
    for (const auto& d : listed->devices) {
      bool granted = std::any_of(d.grants.begin(), d.grants.end(), [](const storage::Grant& g) {
        return g.direction == storage::kOutbound && g.capability == storage::Capability::clipboard;
      });
      if (!granted) continue;
      auto conv = conversation(d.device_id);
      // Two layers are unpacked here: the outer one is a failed store request, the inner one a
      // peer that simply has no established conversation.
      if (!conv) return base::unexpected(conv.error());
      if (*conv) out.push_back(**conv);
    }
    return out;
  }
  // The return type has no place for an error, so a store failure looks the same as having no
  // round peers.
  std::vector<base::Uuid> round_peer_conversations() override {
    auto round =
        call<std::vector<storage::DeviceId>>([&](auto reply) { return rq::Network{rq::ListRoundPeers{std::move(reply)}}; });
    std::vector<base::Uuid> out;
    if (!round) return out;
    for (const auto& peer : *round) {
      auto conv = conversation(peer);
      // A failure midway drops the conversations gathered so far as well, so the caller gets the
      // full list or an empty one.
      if (!conv) return {};
      if (*conv) out.push_back(**conv);
    }
    return out;
  }
  std::optional<uint64_t> server_time_ms() override {
    // The clock is an optional callback; with none installed the server time is unknown, not zero.
    return c_.server_time_ms ? c_.server_time_ms() : std::nullopt;
  }
  std::optional<std::string> send_post(const base::Uuid& conversation, const Post& post) override {
    mls_service::PostClipboardEntry r;
    r.conversation_id = conversation;
    // Made anew in each call, so the copies sent to two conversations carry different nonces.
    r.nonce = transfer::fresh_id();
    r.post = protocol::ClipboardPost{post.post.post_id,       post.post.origin_device_id, post.post.created_at_ms,
                                     post.post.expires_at_ms, post.post.text,             post.post.sensitive,
                                     post.made_at_server_ms};
    // The coroutine gets its own share of the worker and its own copy of the request. The pointer
    // may still be null at this point, but sent() returns before it runs the lambda in that case.
    auto worker = c_.worker;
    return sent([worker, r]() -> asio::awaitable<Refusal> {
      auto sealed = co_await mls_service::post_clipboard_entry(*worker, r);
      co_return sealed ? Refusal{} : Refusal{sealed.error()};
    });
  }
  // The message names the content hash and not the post id, because the copies of one post go out
  // under ids of their own and the hash is what they have in common.
  std::optional<std::string> send_removal(const base::Uuid& conversation, const Removal& removal) override {
    mls_service::RemoveClipboardEntry r;
    r.conversation_id = conversation;
    r.nonce = transfer::fresh_id();
    r.removal = protocol::ClipboardRemoval{removal.removal_id, removal.origin_device_id, removal.content_hash,
                                           removal.created_at_ms, removal.expires_at_ms};
    auto worker = c_.worker;
    return sent([worker, r]() -> asio::awaitable<Refusal> {
      auto sealed = co_await mls_service::remove_clipboard_entry(*worker, r);
      co_return sealed ? Refusal{} : Refusal{sealed.error()};
    });
  }
  base::Uuid new_id() override { return transfer::fresh_id(); }

 private:
  // The peer's established direct conversation, if any.
  FailureResult<std::optional<base::Uuid>> conversation(const protocol::DeviceId& peer) {
    // Three outcomes are kept apart: a failed request is an error, while a missing row and a
    // conversation whose set-up is not finished both give an empty optional.
    auto found = call<std::optional<storage::StoredDirectConversation>>(
        [&](auto reply) { return rq::FindDirectConversation{peer, std::move(reply)}; });
    if (!found) return base::unexpected(found.error());
    if (!*found || !storage::is_established((*found)->setup_state)) return std::optional<base::Uuid>{};
    return std::optional<base::Uuid>{(*found)->conversation_id};
  }

  // The worker's failure of a sealing, none when it sealed.
  using Refusal = std::optional<mls_worker::Failure>;

  // Waits for a sealing on the worker; a failed one is reported by the core's code for its
  // failure kind. A wait without any answer counts as a worker that has gone.
  std::optional<std::string> sent(std::function<asio::awaitable<Refusal>()> request) {
    if (!c_.worker) return std::string("not_initialized");
    auto done = transfer::wait_on<Refusal>(c_.io, std::move(request));
    // Two optionals are nested. An empty outer one means no answer and becomes Unavailable; a
    // filled outer one with an empty Refusal inside means the message was sealed, and the next
    // line returns no error.
    Refusal failure = done ? *done : Refusal{mls_worker::Failure::Unavailable};
    if (!failure) return std::nullopt;
    return std::string(core::error_text(kernel::worker_failure_code(kernel::worker_kind(*failure))));
  }

  transfer::Components c_;
};

}  // namespace

struct ClipboardRuntime::State {
  // Members are built in the order of their declaration, so self is copied out of the components
  // before link takes them by move. The clipboard comes after both because it is given them.
  explicit State(transfer::Components c) : self(c.self), link(std::move(c)), clipboard(link, self) {}

  protocol::DeviceId self;
  Link link;
  Clipboard clipboard;
  // A job occupies the single thread until its step returns, so two steps cannot interleave on the
  // clipboard's state. Declared last, the pool is also the first member destroyed, before the
  // clipboard and link its jobs use.
  asio::thread_pool engine{1};

  // Moves the callable out of the caller's variable, which must not be used afterwards. The
  // callable lives in the closure rather than in the coroutine's frame, so the closure itself is
  // handed to co_spawn, which keeps it until the coroutine ends.
  template <class F>
  asio::awaitable<std::vector<Event>> run(F& f) {
    auto job = [f = std::move(f)]() mutable -> asio::awaitable<std::vector<Event>> { co_return f(); };
    auto executor = engine.get_executor();
    co_return co_await asio::co_spawn(executor, std::move(job), asio::use_awaitable);
  }
};

ClipboardRuntime::ClipboardRuntime(transfer::Components components)
    : s_(std::make_unique<State>(std::move(components))) {}

// Waits for the jobs already handed over, since they reach the State through a plain pointer that
// would dangle once s_ is released.
ClipboardRuntime::~ClipboardRuntime() { s_->engine.join(); }

asio::awaitable<std::vector<Event>> ClipboardRuntime::post(const std::string& text, bool sensitive, uint64_t now_ms,
                                                           uint64_t mono_ms) {
  // The job copies the text, so the engine thread does not read the caller's string through the
  // reference.
  auto* s = s_.get();
  auto job = [s, text, sensitive, now_ms, mono_ms] { return s->clipboard.post(text, sensitive, now_ms, mono_ms); };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Event>> ClipboardRuntime::remove(base::Uuid post_id, uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, post_id, now_ms] { return s->clipboard.remove(post_id, now_ms); };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Event>> ClipboardRuntime::list(uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, now_ms] { return s->clipboard.list(now_ms); };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Event>> ClipboardRuntime::inbound(protocol::DeviceId sender, const base::Bytes& body,
                                                              uint64_t now_ms, uint64_t mono_ms) {
  auto* s = s_.get();
  // Decoding happens inside the job too, on the engine thread. A body that does not decode yields
  // no events and no error.
  auto job = [s, sender, body, now_ms, mono_ms]() -> std::vector<Event> {
    auto content = application_wire::decode_content(body);
    if (!content) return {};
    if (const auto* p = std::get_if<protocol::ClipboardPost>(&*content)) {
      // The worker stored the post under its sender; anything else is not this peer's to hand over.
      if (p->origin_device_id != sender) return {};
      // The stored record takes the text before the origin device, whereas the wire message built
      // in send_post takes the origin first; keep the two orders apart when adding a field.
      Post post{storage::ClipboardPost{p->post_id, p->text, p->origin_device_id, p->created_at_ms, p->expires_at_ms,
                                       p->sensitive},
                p->made_at_server_ms};
      return s->clipboard.inbound(post, now_ms, mono_ms);
    }
    // A removal was applied to the store by the worker: the history changed.
    if (std::holds_alternative<protocol::ClipboardRemoval>(*content)) return s->clipboard.list(now_ms);
    // Other kinds of content are not the clipboard's and leave the history as it is.
    return {};
  };
  co_return co_await s->run(job);
}

asio::awaitable<std::vector<Event>> ClipboardRuntime::tick(uint64_t now_ms) {
  auto* s = s_.get();
  auto job = [s, now_ms] { return s->clipboard.tick(now_ms); };
  co_return co_await s->run(job);
}

}  // namespace korvane::clipboard
