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

const TerminalSessionEvent& record(const TerminalSessionEvent& e) { return e; }

// A session's event as the record the stream carries.
TerminalSessionEvent record(const terminal::TerminalEvent& e) {
  TerminalSessionEvent r;
  r.kind = static_cast<int32_t>(e.index());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, terminal::LoginUrl>) r.text = v.url;
        else if constexpr (std::is_same_v<V, terminal::HostKey>) r.text = v.fingerprint;
        else if constexpr (std::is_same_v<V, terminal::Output>) r.output = v.data;
        else if constexpr (std::is_same_v<V, terminal::Closed>) r.exit_status = v.exit_status;
        else if constexpr (std::is_same_v<V, terminal::Failed>) r.failure = static_cast<uint8_t>(v.code);
      },
      e);
  return r;
}

template <class E>
asio::awaitable<void> forward(async::mpsc::Receiver<E> events, StreamHandle stream, std::shared_ptr<TerminalSlot> slot,
                              uint64_t id) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) break;
    const TerminalSessionEvent& r = record(*e);
    bool last = r.kind == 4 || r.kind == 5;
    if (post_item(stream, encode(r)) || last) break;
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

void start_terminal_forwarding(asio::any_io_executor executor, async::mpsc::Receiver<terminal::TerminalEvent> events,
                               StreamHandle stream, std::shared_ptr<TerminalSlot> slot, uint64_t session_id) {
  async::spawn(executor, forward(std::move(events), std::move(stream), std::move(slot), session_id));
}

}  // namespace korvane::bridge
