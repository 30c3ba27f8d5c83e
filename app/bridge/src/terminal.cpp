#include "terminal.hpp"

#include <async/task.hpp>

namespace korvane::bridge {
namespace {

Writer encode(const TerminalSessionEvent& e) {
  Writer w(kActionSuccess);
  w.i32(e.kind);
  w.text(e.kind == 0 ? std::string_view(e.text) : std::string_view());
  w.text(e.kind == 1 ? std::string_view(e.text) : std::string_view());
  if (e.kind == 3) w.bytes(e.output.data(), e.output.size());
  else w.bytes(nullptr, 0);
  w.opt_u32(e.kind == 4 ? e.exit_status : std::nullopt);
  w.text(e.kind == 5 ? terminal_failure_name(e.failure) : std::string_view());
  return w;
}

asio::awaitable<void> forward(async::mpsc::Receiver<TerminalSessionEvent> events, StreamHandle stream,
                              std::shared_ptr<TerminalSlot> slot, uint64_t id) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) break;
    bool last = e->kind == 4 || e->kind == 5;
    if (post_item(stream, encode(*e)) || last) break;
  }
  {
    std::lock_guard lock(slot->mu);
    if (slot->session && slot->session->id == id) slot->session.reset();
  }
  stream.reset();
}

}  // namespace

std::string_view terminal_failure_name(uint8_t code) {
  static constexpr std::string_view names[] = {"invalid_destination", "connect", "refused", "session",
                                               "oversized", "closed", "not_on_tailnet", "host_key_changed"};
  return code < 8 ? names[code] : std::string_view();
}

void start_terminal_forwarding(asio::any_io_executor executor, async::mpsc::Receiver<TerminalSessionEvent> events,
                               StreamHandle stream, std::shared_ptr<TerminalSlot> slot, uint64_t session_id) {
  async::spawn(executor, forward(std::move(events), std::move(stream), std::move(slot), session_id));
}

}  // namespace korvane::bridge
