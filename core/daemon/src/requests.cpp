// The request handlers of both modes. They never wait: commands go to the core with a send that
// refuses at once when its queue is full.
#include <korvane/daemon/requests.hpp>

#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_json.hpp>

namespace korvane::daemon {
namespace {

namespace op = local_ipc::operation;
using E = LocalIpcResponseError;

Answer fail(E e) { return {e, {}}; }
Answer ok(std::string_view text = {}) { return {E::ok, base::Bytes(text.begin(), text.end())}; }

Answer send(const RequestContext& context, core::CoreCommand command) {
  auto sent = core::send_command(context.core, std::move(command));
  if (!sent) return fail(response_error(sent.error()));
  return ok();
}

Answer lifecycle_answer(core::LifecycleState state) {
  std::string text;
  write_lifecycle_state(state, text);
  return ok(text);
}

bool is_recovery(core::LifecycleState s) {
  return s == core::LifecycleState::recovery_required || s == core::LifecycleState::panicked;
}

}  // namespace

void set_mirror_host(RequestContext& context, std::shared_ptr<MirrorTicketHost> host) {
  std::shared_ptr<MirrorTicketHost> old;
  {
    std::lock_guard lock(*context.mirror_mu_);
    old = std::exchange(*context.mirror_, std::move(host));
  }
}

LocalIpcResponseError response_error(core::CoreErrorCode code) {
  using C = core::CoreErrorCode;
  switch (code) {
    case C::backpressure: return E::overloaded;
    case C::busy: return E::busy;
    case C::invalid_input:
    case C::incompatible_peer: return E::invalid_request;
    case C::storage: return E::recovery_required;
    case C::timeout: return E::timeout;
    case C::internal: return E::internal;
    default: return E::invalid_state;
  }
}

Answer answer_hello(const RequestContext& context) {
  // A greeting is answered even when the core refuses the snapshot request.
  (void)core::send_command(context.core, core::cmd::ListTrustedDevices{});
  return lifecycle_answer(context.lifecycle->get());
}

Answer answer_mirror_ticket(const std::shared_ptr<MirrorTicketHost>& host, base::ByteView payload) {
  auto request = decode_mirror_ticket_request(base::as_text(payload));
  if (!request) return fail(E::invalid_request);
  if (!host) return fail(E::invalid_state);
  auto grant = host->grant_ticket(request->session_id);
  if (!grant) return fail(E::invalid_state);
  std::string out = "{\"ticket\":";
  write_json_string(grant->ticket, out);
  out += ",\"socket\":";
  write_json_string(grant->socket_path, out);
  out += ",\"label\":";
  write_json_string(grant->label, out);
  out += "}";
  return ok(out);
}

Answer handle_request_payload(const RequestContext& context, LocalIpcOperation operation, base::ByteView payload) {
  switch (operation) {
    case op::recover_core: return fail(E::invalid_state);
    case op::mirror_ticket: return answer_mirror_ticket(context.mirror_host(), payload);
    case op::hello:
    case op::subscribe_events:
    case op::close:
      if (!payload.empty()) return fail(E::invalid_request);
      if (operation == op::hello) return answer_hello(context);
      return ok();
    default: break;
  }
  auto position = operation_command(operation);
  if (!position) return fail(E::invalid_request);
  auto ops = command_operations(*position);
  bool empty_payload = !ops.empty() && ops.front().empty_payload;
  if (empty_payload) {
    if (!payload.empty()) return fail(E::invalid_request);
    auto command = core::default_command(*position);
    if (!command) return fail(E::internal);
    return send(context, std::move(*command));
  }
  auto command = decode_command(operation, base::as_text(payload));
  if (!command) return fail(E::invalid_request);
  return send(context, std::move(*command));
}

Answer handle_limited_request(const LimitedContext& context, LocalIpcOperation operation, base::ByteView payload) {
  const core::LifecycleState state = context.state();
  switch (operation) {
    case op::hello:
      if (!payload.empty()) return fail(E::invalid_request);
      return lifecycle_answer(state);
    case op::subscribe_events:
    case op::close:
      if (!payload.empty()) return fail(E::invalid_request);
      return ok();
    case op::recover_core:
      if (!payload.empty()) return fail(E::invalid_request);
      if (!is_recovery(state)) return fail(E::invalid_state);
      context.reset->store(true);
      return ok();
    default:
      return fail(is_recovery(state) ? E::recovery_required : E::invalid_state);
  }
}

}  // namespace korvane::daemon
