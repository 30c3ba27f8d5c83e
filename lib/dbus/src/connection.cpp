/*
 * Runs a D-Bus connection on Asio: sd-bus parses and queues messages, while Asio supplies the
 * socket and timer waits that drive it. Connection methods pack work into a start function, which
 * submit posts to the strand; it runs against Core, and finish delivers one result. Core::pump
 * does the I/O, and the callbacks it triggers complete calls, feed signal channels or spawn object
 * handlers. The bus, slots and maps have no lock, so once the connection is open they may be
 * touched only on the strand. Handlers run off it and answer by posting back.
 */
#include <dbus/connection.hpp>

#include <async/task.hpp>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <systemd/sd-bus.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>
#include <unordered_map>

namespace dbus {

namespace detail {

// One served path. Its address is handed to sd-bus as userdata, so it is held by unique_ptr in
// Core::objects and must outlive its slot. The plain core pointer is enough because the Core owns
// the entry.
struct ObjectEntry {
  Core* core = nullptr;
  std::string path;
  // Tells this registration from a later one at the same path; withdraw and serves compare it.
  std::uint64_t id = 0;
  std::shared_ptr<Connection::Handler> handler;
  sd_bus_slot* slot = nullptr;
};

// One match rule and the sending end of its reader's channel. sd-bus holds it by raw pointer, so a
// shared reference stays in Core::subscriptions until the slot is dropped.
struct Subscription {
  Core* core = nullptr;
  std::optional<async::mpsc::Sender<Signal>> tx;
  // The operation waiting for the match to be installed; empty once that has been answered.
  std::shared_ptr<PendingOp> install;
  sd_bus_slot* slot = nullptr;
};

// Keeps the request message of an incoming call alive until it has been answered or dropped, which
// may happen on any thread. It holds the Core too, so the message can be sent back to the strand
// for release.
struct CallRef {
  std::shared_ptr<Core> core;
  sd_bus_message* message = nullptr;
  ~CallRef();
};

// `r` must be a negative errno, as sd-bus returns it: -ETIMEDOUT becomes the text for ETIMEDOUT.
Error errno_error(const char* name, int r) { return Error{name, std::strerror(-r)}; }

// The error fields belong to the message, so they are copied out here. A missing name becomes the
// generic Failed error and a missing text becomes empty.
Error message_error(sd_bus_message* m) {
  const sd_bus_error* e = sd_bus_message_get_error(m);
  return Error{e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed", e && e->message ? e->message : ""};
}

// The state behind a Connection. Posted handlers and socket waits hold shared references to it, so
// it can outlive the Connection until close() has run and the cancelled waits have returned.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // The descriptor and the timer are built on the strand, so their wait handlers run there and may
  // change the flags and call pump without a lock.
  Core(asio::any_io_executor ex, sd_bus* b, int fd)
      : base(ex), strand(asio::make_strand(ex)), desc(strand, fd), timer(strand), bus(b) {}

  // Reached without close() only when the context went away with our handlers: drop what we
  // hold of the bus, then the bus.
  ~Core() {
    if (!bus) return;
    for (auto& [raw, op] : pending) {
      if (op->slot) op->slot = sd_bus_slot_unref(op->slot);
    }
    for (auto& [raw, sub] : subscriptions) {
      if (sub->slot) sub->slot = sd_bus_slot_unref(sub->slot);
    }
    for (auto& [path, entry] : objects) {
      if (entry->slot) entry->slot = sd_bus_slot_unref(entry->slot);
    }
    // sd-bus owns the socket and closes it below; without the release the descriptor's destructor
    // would close the same number a second time.
    desc.release();
    sd_bus_flush_close_unref(bus);
  }

  asio::any_io_executor base;
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
  // Null after close(), which is how the destructor knows that nothing is left to release.
  sd_bus* bus = nullptr;
  std::string unique;
  // These flags record a wait already outstanding, so that repeated pumps do not stack up waits
  // for the same event.
  bool reading = false;
  bool writing = false;
  bool timer_armed = false;
  bool closed = false;
  // Holds the shared reference that keeps an operation alive while sd-bus knows it only as a raw
  // userdata pointer.
  std::unordered_map<PendingOp*, std::shared_ptr<PendingOp>> pending;
  std::map<std::string, std::unique_ptr<ObjectEntry>> objects;
  std::unordered_map<Subscription*, std::shared_ptr<Subscription>> subscriptions;
  // Counts up and is not reused within a Core, so the id of a withdrawn object cannot match its
  // successor.
  std::uint64_t next_object_id = 1;

  // Runs sd-bus's queue and re-arms the socket and timer waits. Strand only.
  void pump() {
    if (closed) return;
    // sd_bus_process returns a positive number while there may be more to do and 0 when idle.
    // After 256 busy rounds the pump posts itself again and returns, so that a flood of messages
    // does not keep other strand work waiting.
    for (int i = 0; i < 256; ++i) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        close();
        return;
      }
      // A closed Core has a null bus, so neither the loop nor the code after it may go on.
      if (closed) return;
      if (r == 0) break;
      if (i == 255) {
        asio::post(strand, [self = shared_from_this()] { self->pump(); });
        return;
      }
    }
    int ev = sd_bus_get_events(bus);
    if (ev < 0) {
      close();
      return;
    }
    auto self = shared_from_this();
    if ((ev & POLLIN) && !reading) {
      reading = true;
      // The wait keeps the Core alive through `self`. When close() cancels it, the handler only
      // clears the flag and does not pump again.
      desc.async_wait(asio::posix::stream_descriptor::wait_read, [self](std::error_code ec) {
        self->reading = false;
        if (!ec) self->pump();
      });
    }
    if ((ev & POLLOUT) && !writing) {
      writing = true;
      desc.async_wait(asio::posix::stream_descriptor::wait_write, [self](std::error_code ec) {
        self->writing = false;
        if (!ec) self->pump();
      });
    }
    std::uint64_t usec = 0;
    // The time-out is an absolute monotonic time in microseconds, the clock steady_clock uses on
    // Linux, so it converts directly to a time point. UINT64_MAX means there is no deadline.
    if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
      auto when = std::chrono::steady_clock::time_point(std::chrono::microseconds(usec));
      // Only an earlier deadline replaces the current wait. If the timer is set for second 30 and
      // a new call must expire at second 10, expires_at cancels the old wait; its handler gets an
      // error and leaves timer_armed alone, since the flag now belongs to the new wait.
      if (!timer_armed || timer.expiry() > when) {
        timer_armed = true;
        timer.expires_at(when);
        timer.async_wait([self](std::error_code ec) {
          if (ec) return;
          self->timer_armed = false;
          self->pump();
        });
      }
    }
  }

  // Completes an operation at most once; a late reply or cancel finds `finished` set and does
  // nothing. Dropping the slot also stops sd-bus from calling back with the operation's pointer.
  void finish(PendingOp& op, std::error_code ec, Result<Values> r) {
    if (op.finished) return;
    op.finished = true;
    // The map may hold the last reference to `op`, so one is kept here until deliver has returned.
    // For an operation not in the map this is null, and the caller must keep it alive.
    auto keep = pending.find(&op) != pending.end() ? pending[&op] : nullptr;
    pending.erase(&op);
    if (op.slot) op.slot = sd_bus_slot_unref(op.slot);
    op.deliver(ec, std::move(r));
  }

  // Fails every waiting operation with Disconnected, ends the subscriptions, withdraws the objects
  // and gives up the bus. `closed` is set first, so a nested or second call returns at once.
  void close() {
    if (closed) return;
    closed = true;
    // Moved out first, so that whatever deliver sets off cannot change the map being walked; the
    // local map also keeps the operations alive meanwhile.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [raw, op] : waiting) {
      if (op->finished) continue;
      op->finished = true;
      if (op->slot) op->slot = sd_bus_slot_unref(op->slot);
      op->deliver({}, base::unexpected(Error{kErrorDisconnected, "connection closed"}));
    }
    for (auto& [raw, sub] : subscriptions) {
      if (sub->slot) sub->slot = sd_bus_slot_unref(sub->slot);
      sub->tx.reset();
    }
    subscriptions.clear();
    for (auto& [path, entry] : objects) {
      if (entry->slot) entry->slot = sd_bus_slot_unref(entry->slot);
    }
    objects.clear();
    std::error_code ignored;
    // Cancel the waits and detach the descriptor while the socket is still open; the next step
    // flushes what is queued and closes it.
    desc.cancel(ignored);
    desc.release();
    timer.cancel();
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
};

asio::any_io_executor core_executor(const Core& core) { return core.base; }

// Entry point for work on the bus, callable from any thread. The start function runs on the strand
// and must either call finish or leave a callback behind that will; the pump afterwards sends what
// it queued and arms the waits.
void submit(const std::shared_ptr<Core>& core, std::shared_ptr<PendingOp> op, Start start) {
  asio::post(core->strand, [core, op = std::move(op), start = std::move(start)]() mutable {
    op->core = core.get();
    if (op->finished) return;
    if (core->closed) {
      op->finished = true;
      op->deliver({}, base::unexpected(Error{kErrorDisconnected, "connection closed"}));
      return;
    }
    // Registered before the start runs, because a start may finish the operation immediately and
    // finish looks for it here.
    core->pending[op.get()] = op;
    start(*core, op);
    core->pump();
  });
}

// Posted to the strand like the start, so the two cannot overlap. An operation that already has
// its result is left alone, one in progress is finished as aborted, and its slot, if it has one,
// is dropped so a late reply is ignored.
void cancel(const std::shared_ptr<Core>& core, std::shared_ptr<PendingOp> op) {
  asio::post(core->strand, [core, op = std::move(op)] {
    if (op->finished) return;
    if (core->pending.count(op.get()) == 0) {
      // Not started yet: mark it so that the start does nothing.
      op->finished = true;
      op->deliver(asio::error::operation_aborted, base::unexpected(Error{"", ""}));
      return;
    }
    core->finish(*op, asio::error::operation_aborted, base::unexpected(Error{"", ""}));
  });
}

namespace {
// Owns one message reference; released on the strand, or wherever the handler is destroyed
// when the context goes away without running it.
struct MessageHold {
  sd_bus_message* m = nullptr;
  explicit MessageHold(sd_bus_message* msg) : m(msg) {}
  // Leaves the source empty, so that moving the posted handler around still releases the reference
  // exactly once.
  MessageHold(MessageHold&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  MessageHold(const MessageHold&) = delete;
  ~MessageHold() {
    if (m) sd_bus_message_unref(m);
  }
};
}  // namespace

// Message references are not counted atomically, so the release must happen on the strand:
// directly when already there, otherwise through a post that carries the message and keeps the
// Core alive.
CallRef::~CallRef() {
  if (!message) return;
  if (core->strand.running_in_this_thread()) {
    sd_bus_message_unref(message);
    return;
  }
  asio::post(core->strand, [c = core, hold = MessageHold(message)] {});
}

namespace {

// Turns a reply into the operation's result: an error reply keeps its D-Bus name and text, and an
// unreadable body becomes InvalidArgs. `op` must not be used after finish, which may drop the last
// reference to it.
int finish_reply(sd_bus_message* m, void* userdata, bool with_sender) {
  auto* op = static_cast<PendingOp*>(userdata);
  Core& core = *op->core;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    core.finish(*op, {}, base::unexpected(message_error(m)));
    return 0;
  }
  Values body;
  int r = read_body(m, body);
  if (r < 0) {
    core.finish(*op, {}, base::unexpected(errno_error(kErrorInvalidArgs, r)));
    return 0;
  }
  if (with_sender) {
    const char* sender = sd_bus_message_get_sender(m);
    // The sender travels as an extra first value: a reply ("x", 5) from :1.7 is delivered as
    // (":1.7", "x", 5), and call_with_sender takes it off again.
    body.insert(body.begin(), Value::string(sender ? sender : ""));
  }
  core.finish(*op, {}, std::move(body));
  return 0;
}

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) { return finish_reply(m, userdata, false); }

// The reply's body with the sender's name in front of it.
int on_reply_with_sender(sd_bus_message* m, void* userdata, sd_bus_error*) { return finish_reply(m, userdata, true); }

// Copies the signal into plain data and queues it for the reader. A signal with an unreadable body
// is skipped, and the result is 0 in each case so that sd-bus goes on to other handlers that match
// the message.
int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* sub = static_cast<Subscription*>(userdata);
  if (!sub->tx) return 0;
  Signal s;
  auto text = [](const char* p) { return std::string(p ? p : ""); };
  s.sender = text(sd_bus_message_get_sender(m));
  s.path = text(sd_bus_message_get_path(m));
  s.interface = text(sd_bus_message_get_interface(m));
  s.member = text(sd_bus_message_get_member(m));
  if (read_body(m, s.args) < 0) return 0;
  // A reader that falls 1024 signals behind loses the newest ones rather than stalling the bus.
  (void)sub->tx->try_send(std::move(s));
  return 0;
}

int on_match_installed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* sub = static_cast<Subscription*>(userdata);
  // Taken out of the subscription so that the answer is used once and no reference to the
  // operation stays behind.
  auto op = std::move(sub->install);
  if (!op) return 0;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    sub->core->finish(*op, {}, base::unexpected(message_error(m)));
  } else {
    sub->core->finish(*op, {}, Values{});
  }
  return 0;
}

// Hands a method call to the handler registered for the path. Returning 0 leaves the message to
// sd-bus, while 1 claims it, and the answer comes later through reply or reply_error.
int on_object_call(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* entry = static_cast<ObjectEntry*>(userdata);
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  IncomingCall call;
  auto text = [](const char* p) { return std::string(p ? p : ""); };
  call.sender = text(sd_bus_message_get_sender(m));
  call.path = text(sd_bus_message_get_path(m));
  call.interface = text(sd_bus_message_get_interface(m));
  call.member = text(sd_bus_message_get_member(m));
  call.signature = text(sd_bus_message_get_signature(m, 1));
  call.expects_reply = sd_bus_message_get_expect_reply(m) > 0;
  if (read_body(m, call.args) < 0) {
    return sd_bus_reply_method_errorf(m, kErrorInvalidArgs, "malformed arguments");
  }
  auto ref = std::make_shared<CallRef>();
  ref->core = entry->core->shared_from_this();
  // sd-bus only lends the message for the length of this callback, so a reference is taken for the
  // later reply.
  ref->message = sd_bus_message_ref(m);
  call.ref = std::move(ref);
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
  // frame. The shared handler therefore survives a withdraw that happens while the call is
  // running.
  auto run = [](std::shared_ptr<Connection::Handler> h, IncomingCall c) -> asio::awaitable<void> {
    co_await (*h)(std::move(c));
  };
  // Spawned on the base executor rather than the strand, so a slow handler does not hold up the
  // bus.
  async::spawn(entry->core->base, run(entry->handler, std::move(call)));
  return 1;
}

// Opens the bus at `address`, or the system bus when it is null, and blocks the caller until the
// greeting is done or `limit` has passed. No other thread knows the bus yet, so it is used here
// without a strand.
Result<std::shared_ptr<Connection>> open_bus(asio::any_io_executor ex, const std::string* address,
                                             std::chrono::microseconds limit) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  } else {
    r = sd_bus_open_system(&bus);
  }
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    return base::unexpected(errno_error(kErrorDisconnected, r));
  }
  // Wait for the greeting here, with the limit, so that the connection is running (and knows
  // its unique name) before Asio takes its socket. The wait is driven by hand: sd-bus's own
  // blocking calls keep its authentication time-out (25 s), so a bus that accepts the connection
  // and never answers would hold the calling thread far beyond the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Ends with r positive when the bus is ready and negative on failure or time-out. Each wait gets
  // only the time left: with a limit of 2 s and 0.5 s used, at most 1.5 s.
  for (;;) {
    r = sd_bus_is_ready(bus);
    if (r != 0) break;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r = -ETIMEDOUT;
      break;
    }
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    if (r < 0) break;
  }
  const char* unique = nullptr;
  if (r > 0) r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    // Closed without a flush: the greeting still queued could never be written.
    sd_bus_close(bus);
    sd_bus_unref(bus);
    return base::unexpected(errno_error(kErrorDisconnected, r));
  }
  int fd = sd_bus_get_fd(bus);
  if (fd < 0) {
    sd_bus_flush_close_unref(bus);
    return base::unexpected(errno_error(kErrorDisconnected, fd));
  }
  auto core = std::make_shared<Core>(ex, bus, fd);
  // Copied because the text belongs to the bus. It is set before the Core is shared and not
  // changed later, so unique_name can read it off the strand.
  core->unique = unique;
  // The first pump arms the socket waits; without it nothing would be read until some request was
  // submitted.
  asio::post(core->strand, [core] { core->pump(); });
  return std::make_shared<Connection>(core);
}

}  // namespace

}  // namespace detail

using detail::Core;
using detail::PendingOp;

// May run on any thread, so the teardown is posted. The slot goes first, so no signal can arrive
// for a subscription whose sender is gone. After close() the slot is already null and the erase
// finds nothing.
SignalStream::~SignalStream() {
  if (!core_ || !sub_) return;
  asio::post(core_->strand, [core = core_, sub = sub_] {
    if (sub->slot) sub->slot = sd_bus_slot_unref(sub->slot);
    sub->tx.reset();
    core->subscriptions.erase(sub.get());
  });
}

Result<std::shared_ptr<Connection>> Connection::open_system(asio::any_io_executor ex, std::chrono::microseconds limit) {
  return detail::open_bus(std::move(ex), nullptr, limit);
}

Result<std::shared_ptr<Connection>> Connection::open_address(asio::any_io_executor ex, const std::string& address,
                                                             std::chrono::microseconds limit) {
  return detail::open_bus(std::move(ex), &address, limit);
}

// The last owner may let go on any thread, so closing is posted; the captured reference keeps the
// Core alive until then.
Connection::~Connection() {
  asio::post(core_->strand, [core = core_] { core->close(); });
}

const std::string& Connection::unique_name() const { return core_->unique; }

asio::awaitable<Result<Values>> Connection::run(detail::Start start) {
  co_return co_await detail::async_submit(core_, std::move(start), asio::use_awaitable);
}

asio::awaitable<Result<Values>> Connection::call(MethodCall c) { return run(start_call(std::move(c), false)); }

asio::awaitable<Result<Reply>> Connection::call_with_sender(MethodCall c) {
  auto r = co_await run(start_call(std::move(c), true));
  if (!r) co_return base::unexpected(r.error());
  Reply reply;
  // A successful result here has the sender in front, put there by finish_reply, so front() exists
  // even when the reply had no arguments.
  reply.sender = *r->front().as_string();
  reply.args.assign(std::make_move_iterator(r->begin() + 1), std::make_move_iterator(r->end()));
  co_return reply;
}

// Builds the step that sends a method call on the strand. When it succeeds, the operation stays
// pending until the reply callback finishes it; any failure to build or send finishes it right
// away.
detail::Start Connection::start_call(MethodCall c, bool with_sender) {
  return [c = std::move(c), with_sender](Core& core, const std::shared_ptr<PendingOp>& op) {
    sd_bus_message* m = nullptr;
    // An empty destination or interface is passed as null, meaning the field is left out; an empty
    // string would be rejected as an invalid name.
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    if (!is_object_path(c.path)) {
      core.finish(*op, {}, base::unexpected(Error{kErrorInvalidArgs, "invalid object path"}));
      return;
    }
    int r = sd_bus_message_new_method_call(core.bus, &m, opt(c.destination), c.path.c_str(), opt(c.interface),
                                           c.member.c_str());
    if (r >= 0) r = detail::append_body(m, c.args);
    if (r >= 0) {
      // The slot is stored in the operation so that finish can cancel the call. The time-out 0
      // selects sd-bus's default, and its expiry arrives at the same callback as an error reply.
      r = sd_bus_call_async(core.bus, &op->slot, m, with_sender ? detail::on_reply_with_sender : detail::on_reply,
                            op.get(), 0);
    }
    // sd-bus keeps its own reference to a queued message, so ours is dropped on success and
    // failure alike.
    if (m) sd_bus_message_unref(m);
    if (r < 0) core.finish(*op, {}, base::unexpected(detail::errno_error(kErrorInvalidArgs, r)));
  };
}

namespace {
MethodCall properties_call(std::string destination, std::string path, const char* member, Values args) {
  return MethodCall{std::move(destination), std::move(path), kPropertiesInterface, member, std::move(args)};
}
}  // namespace

asio::awaitable<Result<Value>> Connection::get_property(std::string destination, std::string path,
                                                        std::string interface, std::string name) {
  auto c = properties_call(std::move(destination), std::move(path), "Get",
                           values(Value::string(std::move(interface)), Value::string(std::move(name))));
  auto r = co_await call(std::move(c));
  if (!r) co_return base::unexpected(r.error());
  // Get must answer with exactly one variant; the caller receives the value inside it, so a reply
  // v(u 7) returns the plain u 7.
  if (r.value().size() != 1 || !r.value()[0].as_variant()) {
    co_return base::unexpected(Error{kErrorInvalidArgs, "reply is not a variant"});
  }
  co_return *r.value()[0].as_variant();
}

asio::awaitable<Result<Value>> Connection::get_all(std::string destination, std::string path, std::string interface) {
  auto c = properties_call(std::move(destination), std::move(path), "GetAll", values(Value::string(std::move(interface))));
  auto r = co_await call(std::move(c));
  if (!r) co_return base::unexpected(r.error());
  if (r.value().size() != 1 || r.value()[0].signature() != "a{sv}") {
    co_return base::unexpected(Error{kErrorInvalidArgs, "reply is not a{sv}"});
  }
  co_return std::move(r.value()[0]);
}

asio::awaitable<Result<void>> Connection::set_property(std::string destination, std::string path, std::string interface,
                                                       std::string name, Value value) {
  auto c = properties_call(std::move(destination), std::move(path), "Set",
                           values(Value::string(std::move(interface)), Value::string(std::move(name)),
                                  Value::variant(std::move(value))));
  auto r = co_await call(std::move(c));
  if (!r) co_return base::unexpected(r.error());
  co_return Result<void>{};
}

// Resolves only after the bus has answered the match request, so signals sent after that are not
// missed. The channel holds 1024 signals.
asio::awaitable<Result<SignalStream>> Connection::subscribe(std::string match_rule) {
  auto [tx, rx] = async::mpsc::channel<Signal>(1024);
  auto sub = std::make_shared<detail::Subscription>();
  sub->tx.emplace(std::move(tx));
  detail::Start start = [sub, rule = std::move(match_rule)](Core& core, const std::shared_ptr<PendingOp>& op) {
    sub->core = &core;
    sub->install = op;
    int r = sd_bus_add_match_async(core.bus, &sub->slot, rule.c_str(), detail::on_signal, detail::on_match_installed,
                                   sub.get());
    if (r < 0) {
      sub->install.reset();
      core.finish(*op, {}, base::unexpected(detail::errno_error(kErrorInvalidArgs, r)));
      return;
    }
    // From here the map keeps the subscription alive for sd-bus's raw pointer. A rule refused at
    // once is never entered.
    core.subscriptions[sub.get()] = sub;
  };
  auto r = co_await run(std::move(start));
  // Built before the result is checked, so that on an error its destructor removes the slot and
  // the map entry of a match the bus refused.
  SignalStream stream(core_, sub, std::move(rx));
  if (!r) co_return base::unexpected(r.error());
  co_return std::move(stream);
}

// Registers a handler for one path and returns the id of that registration. It finishes within the
// start, as no answer from the bus is needed; a path already served is refused.
asio::awaitable<Result<std::uint64_t>> Connection::serve(std::string path, Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  detail::Start start = [path = std::move(path), h](Core& core, const std::shared_ptr<PendingOp>& op) {
    if (!is_object_path(path)) {
      core.finish(*op, {}, base::unexpected(Error{kErrorInvalidArgs, "invalid object path"}));
      return;
    }
    if (core.objects.count(path)) {
      core.finish(*op, {}, base::unexpected(Error{"org.freedesktop.DBus.Error.ObjectPathInUse", "already served"}));
      return;
    }
    auto entry = std::make_unique<detail::ObjectEntry>();
    entry->core = &core;
    entry->path = path;
    entry->id = core.next_object_id++;
    entry->handler = h;
    int r = sd_bus_add_object(core.bus, &entry->slot, path.c_str(), detail::on_object_call, entry.get());
    if (r < 0) {
      core.finish(*op, {}, base::unexpected(detail::errno_error(kErrorInvalidArgs, r)));
      return;
    }
    auto id = entry->id;
    core.objects[path] = std::move(entry);
    // Operations deliver a list of Values, so the id travels as a single u64 and is unpacked
    // below.
    core.finish(*op, {}, values(Value::u64(id)));
  };
  auto r = co_await run(std::move(start));
  if (!r) co_return base::unexpected(r.error());
  co_return std::get<std::uint64_t>(r.value()[0].data());
}

// With an id, removes only that registration: if id 3 was replaced by id 4 at the same path,
// withdrawing 3 returns false and leaves 4 in place. Without one, whatever is served there goes. A
// closed connection also gives false.
asio::awaitable<bool> Connection::withdraw(std::string path, std::optional<std::uint64_t> id) {
  detail::Start start = [path = std::move(path), id](Core& core, const std::shared_ptr<PendingOp>& op) {
    auto it = core.objects.find(path);
    bool gone = false;
    if (it != core.objects.end() && (!id || it->second->id == *id)) {
      // The slot is released before the entry is erased, since sd-bus holds the entry's address.
      if (it->second->slot) sd_bus_slot_unref(it->second->slot);
      core.objects.erase(it);
      gone = true;
    }
    core.finish(*op, {}, values(Value::boolean(gone)));
  };
  auto r = co_await run(std::move(start));
  co_return r && *r.value()[0].as_bool();
}

asio::awaitable<bool> Connection::serves(std::string path, std::optional<std::uint64_t> id) {
  detail::Start start = [path = std::move(path), id](Core& core, const std::shared_ptr<PendingOp>& op) {
    auto it = core.objects.find(path);
    bool there = it != core.objects.end() && (!id || it->second->id == *id);
    core.finish(*op, {}, values(Value::boolean(there)));
  };
  auto r = co_await run(std::move(start));
  co_return r && *r.value()[0].as_bool();
}

// Returns at once and reports nothing: a signal that cannot be built, or one emitted after
// closing, is dropped.
void Connection::emit(std::string path, std::string interface, std::string member, Values args) {
  asio::post(core_->strand, [core = core_, path = std::move(path), interface = std::move(interface),
                             member = std::move(member), args = std::move(args)] {
    if (core->closed) return;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(core->bus, &m, path.c_str(), interface.c_str(), member.c_str());
    if (r >= 0) r = detail::append_body(m, args);
    if (r >= 0) sd_bus_send(core->bus, m, nullptr);
    if (m) sd_bus_message_unref(m);
    // Writes out what was queued and, if the socket is full, arms the wait for the rest.
    core->pump();
  });
}

// May be called from any thread. Does nothing when the caller asked for no reply; the captured ref
// keeps the request alive, because the return message is built from it.
void Connection::reply(const IncomingCall& call, Values out) {
  if (!call.ref || !call.expects_reply) return;
  asio::post(core_->strand, [core = core_, ref = call.ref, out = std::move(out)] {
    if (core->closed) return;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_return(ref->message, &m);
    if (r >= 0) r = detail::append_body(m, out);
    if (r >= 0) sd_bus_send(core->bus, m, nullptr);
    if (m) sd_bus_message_unref(m);
    core->pump();
  });
}

void Connection::reply_error(const IncomingCall& call, std::string name, std::string message) {
  if (!call.ref || !call.expects_reply) return;
  asio::post(core_->strand, [core = core_, ref = call.ref, name = std::move(name), message = std::move(message)] {
    if (core->closed) return;
    sd_bus_message* m = nullptr;
    // The error only borrows the two strings; they are captured by the handler and so outlive the
    // building of the message.
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name.c_str(), message.c_str());
    int r = sd_bus_message_new_method_error(ref->message, &m, &e);
    if (r >= 0) sd_bus_send(core->bus, m, nullptr);
    if (m) sd_bus_message_unref(m);
    core->pump();
  });
}

}  // namespace dbus
