#include <korvane/mirror_service/input_path.hpp>

#include <korvane/input/bucket.hpp>
#include <korvane/input/sealed.hpp>

#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/this_coro.hpp>

namespace korvane::mirror_service {

namespace {

namespace iw = input_wire;

InputChannel copy_of(const InputChannel& c) { return {base::SecretBytes(c.key.view()), c.input_salt, c.status_salt}; }

// The window is told the three flags one per byte.
uint32_t window_flags(const iw::InputStatus& s) {
  return uint32_t(s.locked) | uint32_t(s.typing) << 8 | uint32_t(s.third) << 16;
}

// The viewer's status reader: every record admitted, opened and checked; any failure ends it.
asio::awaitable<void> receive_status(std::shared_ptr<StreamIo> io, InputChannel channel,
                                     std::shared_ptr<hosts::MirrorWindowHandle> window, const base::Clock* clock) {
  iw::OpeningKey key(channel.key.view(), channel.status_salt);
  channel.key.clear();
  auto admission = input::InputAdmission::for_status_records();
  std::array<uint8_t, iw::kSealedHeaderSize> head{};
  for (;;) {
    std::span<uint8_t> head_span(head);
    if (!co_await io->read_exact(head_span)) co_return;
    auto header = iw::parse_header(head);
    if (!header) co_return;
    if (!input::admit_status(admission, input::monotonic_ms(*clock), *header)) co_return;
    base::Bytes body(header->length);
    std::span<uint8_t> body_span(body);
    if (!co_await io->read_exact(body_span)) co_return;
    auto opened = iw::open_record(key, *header, body);
    if (!opened) co_return;
    auto status = iw::parse_status(*opened);
    if (!status) co_return;
    if (window) window->send_state(window_flags(*status));
  }
}

// The shown side's status writer: every 200 ms it looks at the flags and sends them when they
// changed, when nothing was sent yet, or when the last send is 2 s old.
asio::awaitable<void> send_status(std::shared_ptr<StreamIo> io, std::shared_ptr<input::InputShared> state,
                                  InputChannel channel, const base::Clock* clock) {
  iw::SealingKey key(channel.key.view(), channel.status_salt);
  channel.key.clear();
  std::optional<iw::InputStatus> last;
  std::chrono::steady_clock::time_point last_at{};
  auto next = async::Clock::now();
  for (;;) {
    co_await async::sleep_until(next);
    next += kStatusInterval;
    const auto flags = input::status_flags(*state);
    const auto now = clock->monotonic();
    if (last && *last == flags && now - last_at < kStatusRepeat) continue;
    const uint8_t byte = iw::encode_status(flags);
    auto sealed = iw::seal_record(key, iw::kStatusType, base::ByteView(&byte, 1));
    if (!sealed) co_return;
    const base::Bytes packet = std::move(*sealed);
    if (!co_await io->write(packet)) co_return;
    last = flags;
    last_at = now;
  }
}

}  // namespace

asio::awaitable<void> send_events(ViewerInputArgs a) {
  auto executor = co_await asio::this_coro::executor;
  auto io = std::make_shared<StreamIo>(a.stream);
  iw::SealingKey key(a.channel.key.view(), a.channel.input_salt);
  auto status = async::spawn(executor, receive_status(io, copy_of(a.channel), a.window, a.clock));
  a.channel.key.clear();
  // Whether the loop ends or the task is cancelled, the status reader goes and the write side closes.
  struct Stop {
    std::shared_ptr<StreamIo>& io;
    async::JoinHandle<void>& task;
    ~Stop() {
      task.abort();
      io->close_write();
    }
  } stop{io, status};

  const base::Bytes id(a.session.begin(), a.session.end());
  if (!co_await io->write(id)) co_return;
  for (;;) {
    auto r = co_await async::select_fair(status, a.records);
    if (r.index() == 0) co_return;
    auto& item = std::get<1>(r);
    if (!item) co_return;
    // A record the window should not have sent (or cannot be encoded) is dropped alone.
    auto checked = iw::check_record(*item);
    if (!checked || !*checked) continue;
    auto encoded = iw::encode_record(**checked);
    if (!encoded) continue;
    auto sealed = iw::seal_record(key, encoded->type, encoded->payload);
    if (!sealed) co_return;
    const base::Bytes packet = std::move(*sealed);
    if (!co_await io->write(packet)) co_return;
  }
}

asio::awaitable<InputEnd> receive_events(ShownInputArgs a) {
  auto io = std::make_shared<StreamIo>(a.stream);
  iw::OpeningKey key(a.channel.key.view(), a.channel.input_salt);
  InputChannel status_channel = copy_of(a.channel);
  a.channel.key.clear();
  SessionId got{};
  std::span<uint8_t> got_span(got);
  const bool read = co_await io->read_exact(got_span);
  if (!read || got != a.session) {
    io->reset();
    co_return InputEnd{true};
  }
  auto executor = co_await asio::this_coro::executor;
  auto status = async::spawn(executor, send_status(io, a.state, std::move(status_channel), a.clock));
  // However the reader ends, nothing stays held on the shown device, the status writer stops and
  // the stream goes (so the viewer's side learns that control ended).
  struct Stop {
    std::shared_ptr<StreamIo>& io;
    async::JoinHandle<void>& task;
    input::InputShared& state;
    ~Stop() {
      input::release_all(state);
      task.abort();
      io->reset();
    }
  } stop{io, status, *a.state};

  auto admission = input::InputAdmission::for_input_records();
  std::array<uint8_t, iw::kSealedHeaderSize> head{};
  for (;;) {
    std::span<uint8_t> head_span(head);
    if (!co_await io->read_exact(head_span)) break;
    auto header = iw::parse_header(head);
    if (!header) break;
    // Admitted before the body is read or opened; the viewer never sends status records.
    if (!input::admit_record(admission, input::monotonic_ms(*a.clock), *header)) break;
    if (header->type == iw::kStatusType) break;
    base::Bytes body(header->length);
    std::span<uint8_t> body_span(body);
    if (!co_await io->read_exact(body_span)) break;
    auto opened = iw::open_record(key, *header, body);
    if (!opened) break;
    auto parsed = iw::parse_record(header->type, *opened);
    if (!parsed) break;
    if (*parsed) (void)input::feed_gesture(*a.state, **parsed);
  }
  co_return InputEnd{false};
}

}  // namespace korvane::mirror_service
