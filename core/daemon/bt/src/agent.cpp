// The pairing agent: "org.bluez.Agent1" served with a raw handler, so that its introspection is
// exactly the document below and its Properties answers are our own.
#include <korvane/daemon/bluetooth.hpp>

#include "introspection.hpp"

#include <async/async.hpp>

namespace korvane::daemon::bluetooth {

using dbus::Value;

// The document is built once, on the first call, and each later call returns a reference to the
// same string. The empty std::string at the front makes every + join text, as two string literals
// cannot be added. The argument types have to agree with the signatures in kMethods:
// DisplayPasskey lists o, u and q here and "ouq" there.
const std::string& agent_introspection() {
  static const std::string text = std::string() +
      kIntrospectionHead +
      "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
      "    <method name=\"Ping\">\n"
      "    </method>\n"
      "    <method name=\"GetMachineId\">\n"
      "      <arg type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n"
      "  <interface name=\"org.freedesktop.DBus.Properties\">\n" +
      kPropertiesMethods +
      "    <signal name=\"PropertiesChanged\">\n"
      "      <arg name=\"interface_name\" type=\"s\"/>\n"
      "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
      "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
      "    </signal>\n"
      "  </interface>\n"
      "  <interface name=\"org.bluez.Agent1\">\n"
      "    <method name=\"Release\">\n"
      "    </method>\n"
      "    <method name=\"RequestPinCode\">\n"
      "      <arg name=\"_device\" type=\"o\" direction=\"in\"/>\n"
      "      <arg type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"DisplayPinCode\">\n"
      "      <arg name=\"_device\" type=\"o\" direction=\"in\"/>\n"
      "      <arg name=\"_pin_code\" type=\"s\" direction=\"in\"/>\n"
      "    </method>\n"
      "    <method name=\"RequestPasskey\">\n"
      "      <arg name=\"_device\" type=\"o\" direction=\"in\"/>\n"
      "      <arg type=\"u\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"DisplayPasskey\">\n"
      "      <arg name=\"_device\" type=\"o\" direction=\"in\"/>\n"
      "      <arg name=\"_passkey\" type=\"u\" direction=\"in\"/>\n"
      "      <arg name=\"_entered\" type=\"q\" direction=\"in\"/>\n"
      "    </method>\n"
      "    <!--\n"
      "     The one kind of pairing taken: both screens show a six-digit code and\n"
      "     the core decides whether they match.\n"
      "     -->\n"
      "    <method name=\"RequestConfirmation\">\n"
      "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
      "      <arg name=\"passkey\" type=\"u\" direction=\"in\"/>\n"
      "    </method>\n"
      "    <!--\n"
      "     Pairing with no code compared is refused: nothing would say which\n"
      "     device it was.\n"
      "     -->\n"
      "    <method name=\"RequestAuthorization\">\n"
      "      <arg name=\"_device\" type=\"o\" direction=\"in\"/>\n"
      "    </method>\n"
      "    <!--\n"
      "     A device that is not trusted may not connect a service. The bond the\n"
      "     core recorded is trusted, and so never asks.\n"
      "     -->\n"
      "    <method name=\"AuthorizeService\">\n"
      "      <arg name=\"_device\" type=\"o\" direction=\"in\"/>\n"
      "      <arg name=\"_uuid\" type=\"s\" direction=\"in\"/>\n"
      "    </method>\n"
      "    <method name=\"Cancel\">\n"
      "    </method>\n"
      "  </interface>\n"
      "</node>\n";
  return text;
}

namespace {

// The outcome of an agent method: `empty` is sent as a reply without values, `refuse` as the
// kRejected error. The handler turns it into a message in one place, at its end.
enum class Answer { empty, refuse };

// The nine methods and the argument signatures they decode.
struct AgentMethod {
  const char* member;
  const char* signature;
};
// The handler compares a call's signature with this table before it reads an argument. The "ou" of
// RequestConfirmation is what allows args[0] and args[1] to be dereferenced there unchecked, so a
// changed signature needs those reads changed too.
constexpr AgentMethod kMethods[] = {
    {"Release", ""},          {"RequestPinCode", "o"},     {"DisplayPinCode", "os"},
    {"RequestPasskey", "o"},  {"DisplayPasskey", "ouq"},   {"RequestConfirmation", "ou"},
    {"RequestAuthorization", "o"}, {"AuthorizeService", "os"}, {"Cancel", ""},
};

// Hands one pairing question to the core and waits for the verdict. Only an explicit true gives
// `empty`; a path without an address, a failed send, a passed deadline, a lost reply channel and a
// false all end in `refuse`.
asio::awaitable<Answer> confirm_pairing(async::mpsc::Sender<PairingConfirmationRequest> requests, std::string device,
                                        std::uint32_t passkey, std::chrono::steady_clock::duration deadline) {
  auto address = device_address(device);
  if (!address) co_return Answer::refuse;
  // Each request carries the sending end of its own one-shot channel, so an answer cannot reach
  // another pairing's question.
  auto [reply_tx, reply_rx] = async::oneshot::channel<bool>();
  PairingConfirmationRequest request{std::move(*address), passkey, std::move(reply_tx)};
  auto sent = co_await requests.send(std::move(request));
  if (!sent) co_return Answer::refuse;
  // The deadline starts once the request is queued.
  auto answer = co_await async::with_timeout(reply_rx.recv(), deadline);
  // Three layers are opened in order: whether the wait ended in time, whether the channel
  // delivered something, and the verdict itself. With a deadline of 40 seconds, a true after 10
  // seconds accepts the pairing; with no answer by 40 seconds it is refused.
  if (answer && answer.value() && answer.value().value()) co_return Answer::empty;
  co_return Answer::refuse;
}

}  // namespace

// Sorts a call by interface, then by member, then by signature, and sends exactly one reply on
// each path while the connection lives. The connection is captured weakly, because a strong
// pointer would keep alive a connection that itself stores this handler.
dbus::Connection::Handler agent_handler(std::weak_ptr<dbus::Connection> weak,
                                        async::mpsc::Sender<PairingConfirmationRequest> requests,
                                        std::chrono::steady_clock::duration deadline) {
  return [weak, requests, deadline](dbus::IncomingCall call) -> asio::awaitable<void> {
    // The locked pointer stays in the coroutine for its whole run, so the connection outlives the
    // waits below and can still carry the reply.
    auto conn = weak.lock();
    if (!conn) co_return;
    const std::string& iface = call.interface;
    // Introspect must name its interface. Without one the call falls through to the agent's method
    // table, which has no such member, and is answered as an unknown method.
    if (iface == dbus::kIntrospectableInterface && call.member == "Introspect") {
      if (!call.signature.empty()) {
        conn->reply_error(call, dbus::kErrorInvalidArgs, "Introspect takes no arguments");
      } else {
        conn->reply(call, dbus::values(Value::string(agent_introspection())));
      }
      co_return;
    }
    if (iface == dbus::kPropertiesInterface) {
      const std::string& sig = call.signature;
      bool get = call.member == "Get" && sig == "ss";
      bool get_all = call.member == "GetAll" && sig == "s";
      bool set = call.member == "Set" && sig == "ssv";
      if (!get && !get_all && !set) {
        // Separates a wrong signature from a wrong name: Get with "s" is answered "bad arguments",
        // while a member other than these three is an "unknown method".
        bool known = call.member == "Get" || call.member == "GetAll" || call.member == "Set";
        conn->reply_error(call, known ? dbus::kErrorInvalidArgs : dbus::kErrorUnknownMethod,
                          known ? "bad arguments" : "unknown method");
        co_return;
      }
      // The three accepted signatures, "ss", "s" and "ssv", all begin with a string, so this
      // dereference needs no check of its own.
      const std::string& target = *call.args[0].as_string();
      if (target != kAgentInterface) {
        conn->reply_error(call, dbus::kErrorUnknownInterface, "unknown interface");
      } else if (get_all) {
        // The agent has no properties: GetAll succeeds with an empty map, while Get and Set fail
        // below for whatever name they give.
        conn->reply(call, dbus::values(Value::empty_options()));
      } else {
        conn->reply_error(call, dbus::kErrorUnknownProperty, "no such property");
      }
      co_return;
    }
    // D-Bus lets a caller leave the interface out, so an empty one is accepted and the member
    // alone selects the method.
    if (iface != kAgentInterface && !iface.empty()) {
      conn->reply_error(call, dbus::kErrorUnknownMethod, "unknown method");
      co_return;
    }
    const AgentMethod* method = nullptr;
    for (const auto& m : kMethods) {
      if (call.member == m.member) method = &m;
    }
    if (!method) {
      conn->reply_error(call, dbus::kErrorUnknownMethod, "unknown method");
      co_return;
    }
    if (call.signature != method->signature) {
      conn->reply_error(call, dbus::kErrorInvalidArgs, "bad arguments");
      co_return;
    }
    // Refusal is the default, so a method that no branch below names is rejected: RequestPinCode,
    // DisplayPinCode, RequestPasskey, RequestAuthorization and AuthorizeService. A method added to
    // kMethods is refused too until it gets a branch.
    Answer answer = Answer::refuse;
    const std::string member = call.member;
    if (member == "Release" || member == "DisplayPasskey" || member == "Cancel") {
      answer = Answer::empty;
    } else if (member == "RequestConfirmation") {
      // Only BlueZ asks pairing questions: a caller that does not own "org.bluez" is refused
      // without asking the core.
      dbus::MethodCall owner{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                             dbus::values(Value::string(kBluez))};
      // The owner is looked up for each question, so a restarted BlueZ is recognised under its new
      // connection name. The bus gives the sender as a unique name such as ":1.5", which would
      // never equal "org.bluez" itself.
      auto bluez = co_await conn->call(std::move(owner));
      // A failed lookup, or a reply that is not a single string, counts as not being BlueZ, and
      // the answer stays `refuse`.
      bool from_bluez = bluez && bluez.value().size() == 1 && bluez.value()[0].as_string() &&
                        *bluez.value()[0].as_string() == call.sender;
      if (from_bluez) {
        answer = co_await confirm_pairing(requests, *call.args[0].as_path(), *call.args[1].as_u32(), deadline);
      }
    }
    if (answer == Answer::empty) {
      conn->reply(call, {});
    } else {
      conn->reply_error(call, kRejected, kRejectedText);
    }
  };
}

}  // namespace korvane::daemon::bluetooth
