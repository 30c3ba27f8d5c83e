// The tray's use of the daemon's JSON model: its event reader for the events the tray folds, its
// command writer and its operation table for the commands the tray sends. The one unit of the
// tray model that instantiates the core's event and command variants.
#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_json.hpp>
#include <korvane/tray_model/actions.hpp>
#include <korvane/tray_model/state.hpp>

namespace korvane::tray {

namespace {

template <size_t I = 0>
std::optional<TrayEvent> take(core::CoreEvent& event) {
  if constexpr (I == std::variant_size_v<TrayEvent>) {
    return std::nullopt;
  } else {
    using T = std::variant_alternative_t<I, TrayEvent>;
    if (auto* e = std::get_if<T>(&event)) return TrayEvent(std::in_place_index<I>, std::move(*e));
    return take<I + 1>(event);
  }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<TrayEvent> decode_tray_event(std::string_view payload) {
  while (!payload.empty() && blank(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && blank(payload.back())) payload.remove_suffix(1);
  auto event = daemon::read_event(payload);
  if (!event) return std::nullopt;
  return take(*event);
}

OutgoingCommand outgoing(TrayCommand command) {
  uint8_t position = std::visit([](const auto& c) { return std::decay_t<decltype(c)>::position; }, command);
  auto ops = daemon::command_operations(position);
  // Every command the tray sends has exactly one operation in the table.
  local_ipc::LocalIpcOperation operation = ops.empty() ? 0 : ops.front().operation;
  return OutgoingCommand{std::move(command), operation};
}

base::Bytes encode_tray_command(const TrayCommand& command) {
  std::string json = std::visit([](const auto& c) { return daemon::write_command(core::CoreCommand(c)); }, command);
  return base::Bytes(json.begin(), json.end());
}

}  // namespace korvane::tray
