// A D-Bus connection (sd-bus) driven by Asio.
//
// The connection's socket is watched by Asio and every sd-bus call on it runs on one strand of
// the executor given at open, so the connection may be used from any number of tasks and
// threads. What crosses the strand is plain data (dbus::Value lists); messages never leave it.
//
// - call(): one awaitable method call. Cancelling the awaiting coroutine (or dropping the
//   awaitable's task) drops the pending reply on the bus side and ends the await with
//   asio::system_error(operation_aborted), as every async primitive of lib/async does.
// - get_property()/get_all()/set_property(): the org.freedesktop.DBus.Properties calls as awaits.
// - subscribe(): a stream of the signals a match rule selects; dropping the stream removes the
//   match.
// - emit(): a broadcast signal from a path, fire and forget.
// - serve(): a raw object at one path. Every method call to that path, Introspect and the
//   Properties interface included, goes to the handler, which runs in a task of its own per
//   call and answers (or not) later with reply()/reply_error(). Nothing is answered for the
//   object by the library itself, so its introspection is exactly what the handler says.
#pragma once

// Asio comes first, as in lib/async: Asio picks its allocator for recycled handler memory by
// whether a standard header was seen before it, and every translation unit must pick the same.
#include <async/mpsc.hpp>

#include <dbus/value.hpp>

#include <base/result.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

typedef struct sd_bus_slot sd_bus_slot;

namespace dbus {

// A D-Bus error: its name and its text (the first string of the error reply, or ours).
struct Error {
  std::string name;
  std::string message;
  std::string text() const { return message.empty() ? name : name + ": " + message; }
};

template <class T>
using Result = base::Result<T, Error>;

// Names of the standard errors this library produces or that handlers answer with.
inline constexpr const char* kErrorDisconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kErrorUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kErrorUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kErrorPropertyReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  Values args;
};

// A method reply and the unique name of the connection that sent it, which answered for the
// destination named in the call.
struct Reply {
  std::string sender;
  Values args;
};

struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Values args;
};

namespace detail {
class Core;
struct CallRef;
}  // namespace detail

// A method call to an object served by this connection.
struct IncomingCall {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  Values args;
  bool expects_reply = true;
  std::shared_ptr<detail::CallRef> ref;  // the call message, for the reply
};

namespace detail {

struct PendingOp {
  virtual ~PendingOp() = default;
  // Hands the outcome to the waiter on its own executor. Called once, on the strand.
  virtual void deliver(std::error_code ec, Result<Values> r) = 0;
  Core* core = nullptr;          // strand only
  sd_bus_slot* slot = nullptr;   // strand only
  bool finished = false;         // strand only
};

using Start = std::function<void(Core&, const std::shared_ptr<PendingOp>&)>;
void submit(const std::shared_ptr<Core>& core, std::shared_ptr<PendingOp> op, Start start);
void cancel(const std::shared_ptr<Core>& core, std::shared_ptr<PendingOp> op);
asio::any_io_executor core_executor(const Core& core);

template <class H>
struct HandlerOp final : PendingOp {
  HandlerOp(H h, asio::any_io_executor fb) : handler(std::move(h)), fallback(std::move(fb)) {}
  void deliver(std::error_code ec, Result<Values> r) override {
    auto ex = asio::get_associated_executor(handler, fallback);
    asio::post(ex, [h = std::move(handler), ec, r = std::move(r)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(r));
    });
  }
  H handler;
  asio::any_io_executor fallback;
};

template <class Token>
auto async_submit(std::shared_ptr<Core> core, Start start, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Result<Values>)>(
      [core = std::move(core), start = std::move(start)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<HandlerOp<H>>(std::move(handler), core_executor(*core));
        if (slot.is_connected()) {
          std::weak_ptr<PendingOp> weak = op;
          slot.assign([core, weak](asio::cancellation_type) {
            if (auto o = weak.lock()) cancel(core, std::move(o));
          });
        }
        submit(core, std::move(op), std::move(start));
      },
      token);
}

struct Subscription;

}  // namespace detail

// The signals of one match rule. Dropping it removes the match.
class SignalStream {
 public:
  SignalStream(SignalStream&&) noexcept = default;
  SignalStream& operator=(SignalStream&&) noexcept = default;
  ~SignalStream();

  // The next signal; none once the connection has closed.
  asio::awaitable<std::optional<Signal>> next() { return rx_.recv(); }

 private:
  friend class Connection;
  SignalStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Subscription> sub,
               async::mpsc::Receiver<Signal> rx)
      : core_(std::move(core)), sub_(std::move(sub)), rx_(std::move(rx)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::Subscription> sub_;
  async::mpsc::Receiver<Signal> rx_;
};

class Connection {
 public:
  using Handler = std::function<asio::awaitable<void>(IncomingCall)>;

  // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else its standard address). Connecting and the
  // bus's greeting are awaited here, each for at most `limit`.
  static Result<std::shared_ptr<Connection>> open_system(asio::any_io_executor ex,
                                                         std::chrono::microseconds limit = std::chrono::seconds(5));
  // A bus at a D-Bus address ("unix:path=...").
  static Result<std::shared_ptr<Connection>> open_address(asio::any_io_executor ex, const std::string& address,
                                                          std::chrono::microseconds limit = std::chrono::seconds(5));

  explicit Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection: waiting calls get Disconnected, streams end, objects go.
  ~Connection();

  const std::string& unique_name() const;
  asio::any_io_executor executor() const { return detail::core_executor(*core_); }

  asio::awaitable<Result<Values>> call(MethodCall c);
  // The same call, answering who replied: the owner that the bus routed a well-known name to.
  asio::awaitable<Result<Reply>> call_with_sender(MethodCall c);
  // The value of a property (the variant unwrapped).
  asio::awaitable<Result<Value>> get_property(std::string destination, std::string path, std::string interface,
                                              std::string name);
  // The a{sv} of GetAll.
  asio::awaitable<Result<Value>> get_all(std::string destination, std::string path, std::string interface);
  asio::awaitable<Result<void>> set_property(std::string destination, std::string path, std::string interface,
                                             std::string name, Value value);

  // The match is installed on the bus when this returns.
  asio::awaitable<Result<SignalStream>> subscribe(std::string match_rule);

  // Serves an object at `path`; its id names this serving for withdraw(). An invalid path or a
  // path already served fails.
  asio::awaitable<Result<std::uint64_t>> serve(std::string path, Handler handler);
  // Stops serving `path` (only when it is the serving `id`, if given); true when one went.
  asio::awaitable<bool> withdraw(std::string path, std::optional<std::uint64_t> id = std::nullopt);
  // Whether `path` is served (by the serving `id`, if given).
  asio::awaitable<bool> serves(std::string path, std::optional<std::uint64_t> id = std::nullopt);

  // Sends a broadcast signal (no destination) from `path`; a signal that cannot be built or sent
  // is dropped. Signals go out in the order of the calls.
  void emit(std::string path, std::string interface, std::string member, Values args = {});

  // Answers an incoming call; nothing is sent when the caller asked for no reply.
  void reply(const IncomingCall& call, Values out);
  void reply_error(const IncomingCall& call, std::string name, std::string message);

 private:
  asio::awaitable<Result<Values>> run(detail::Start start);
  static detail::Start start_call(MethodCall c, bool with_sender);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace dbus
