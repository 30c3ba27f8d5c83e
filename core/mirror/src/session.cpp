#include <korvane/mirror/session.hpp>

#include <korvane/mirror/draw.hpp>
#include <korvane/mirror/event_loop.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvane::mirror {
namespace ms = mirror_socket;

namespace {

std::string os_error(int e) { return std::strerror(e); }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool set_receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

base::Result<int, std::string> connect_mirror_socket(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::unexpected(std::string("paths must not contain interior null bytes"));
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return base::unexpected(std::string("path must be shorter than SUN_LEN"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::unexpected(os_error(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    ::close(fd);
    return base::unexpected(os_error(e));
  }
  // The ticket is a bearer secret: it goes only to a server of our own user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::unexpected(os_error(e));
  }
  if (cred.uid != ::getuid()) {
    ::close(fd);
    return base::unexpected(std::string(kServedByOtherUser));
  }
  return fd;
}

base::Result<ms::ScreenInfo, std::string> ticket_handshake(int fd, const Ticket& ticket) {
  auto fail = [fd](std::string text) {
    ::close(fd);
    return base::unexpected(std::move(text));
  };
  if (!set_receive_timeout(fd, 5)) return fail(os_error(errno));
  auto frame = encode_mirror_message(ms::TicketRequest{ticket});
  if (auto w = ms::write_all(fd, *frame); !w) return fail(ms::error_text(w.error()));
  auto first = ms::read_frame(fd);
  if (!first) return fail(ms::error_text(first.error()));
  if (!set_receive_timeout(fd, 0)) return fail(os_error(errno));
  auto message = decode_mirror_message(first->kind, first->payload);
  if (!message || !std::holds_alternative<ms::ScreenInfo>(*message)) return fail(std::string(kNotOpened));
  auto info = std::get<ms::ScreenInfo>(std::move(*message));
  info.width = std::max<uint16_t>(info.width, 2);
  info.height = std::max<uint16_t>(info.height, 2);
  return info;
}

void run_reader(int fd, std::shared_ptr<PictureSlot> slot, Channel<MirrorUiEvent>::Sender events,
                std::shared_ptr<WakeGuard> wake) {
  name_thread("mirror-read");
  auto tell = [&](MirrorUiEvent e) {
    if (events.send(std::move(e))) wake->wake();
  };
  auto decoder = H264Decoder::create();
  if (!decoder) {
    tell(ms::Ended{end_reason::decoder_failed});
    ::close(fd);
    return;
  }
  while (true) {
    auto frame = ms::read_frame(fd);
    if (!frame) break;
    auto message = decode_mirror_message(frame->kind, frame->payload);
    if (!message) continue;
    if (auto* video = std::get_if<ms::Video>(&*message)) {
      if (auto picture = decoder->decode(video->access_unit)) {
        slot->store(std::move(*picture));
        wake->wake();
      }
    } else if (auto* s = std::get_if<ms::State>(&*message)) {
      tell(*s);
    } else if (std::holds_alternative<ms::ControlEnded>(*message)) {
      tell(ms::ControlEnded{});
    } else if (auto* r = std::get_if<ms::SendFilesResult>(&*message)) {
      tell(*r);
    } else if (auto* t = std::get_if<ms::Transfer>(&*message)) {
      tell(std::move(*t));
    } else if (auto* e = std::get_if<ms::Ended>(&*message)) {
      tell(*e);
      decoder.reset();
      ::close(fd);
      return;
    }
    // A screen information during the session is dropped.
  }
  tell(UiDisconnected{});
  decoder.reset();
  ::close(fd);
}

void run_writer(int fd, Channel<MirrorWindowRequest>::Receiver requests) {
  name_thread("mirror-write");
  while (auto request = requests.recv()) {
    auto frame = encode_mirror_message(*request);
    if (!frame) continue;
    if (!ms::write_all(fd, *frame)) break;
  }
  requests.reset();
  ::close(fd);
}

namespace {

// Waits for a thread's end for at most the limit, then lets it go.
void finish(std::thread& thread, std::future<void>& done, std::chrono::milliseconds limit) {
  if (!thread.joinable()) return;
  if (done.valid() && done.wait_for(limit) == std::future_status::ready) {
    thread.join();
  } else {
    thread.detach();
  }
}

}  // namespace

SessionResult run_mirror_session(const std::string& path, const Ticket& ticket, WindowSystem& system,
                                 const SessionOptions& options) {
  auto connected = connect_mirror_socket(path);
  if (!connected) return std::move(connected).error();
  int fd = *connected;
  auto screen = ticket_handshake(fd, ticket);
  if (!screen) return std::move(screen).error();

  auto fail = [&](std::string text, bool sdl) -> SessionResult {
    if (fd >= 0) ::close(fd);
    if (sdl) system.shutdown();
    return text;
  };
  if (auto e = system.init()) return fail(*e, true);
  auto display = system.display_size().value_or(std::pair<uint32_t, uint32_t>{1920, 1080});
  auto [pw, ph] = initial_window_size(screen->width, screen->height,
                                      display.first > kToolbarWidth ? display.first - kToolbarWidth : 0, display.second);
  MirrorWindowState title_state;
  title_state.phone_name = screen->label;
  title_state.control = screen->control;
  auto window = system.create_window(window_title(title_state), pw + kToolbarWidth, ph);
  if (!window) return fail(window.error(), true);
  std::unique_ptr<UiFont> font = load_ui_font(options.font_paths);

  auto slot = std::make_shared<PictureSlot>();
  auto [event_tx, event_rx] = Channel<MirrorUiEvent>::make();
  int reader_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return fail(os_error(errno), true);
  // A third descriptor of the socket, kept to shut it down at the end so the reader wakes.
  int control_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (control_fd < 0) {
    ::close(reader_fd);
    return fail(os_error(errno), true);
  }
  auto wake = std::make_shared<WakeGuard>([&system] { system.wake(); });

  std::promise<void> reader_done_promise;
  std::future<void> reader_done = reader_done_promise.get_future();
  std::thread reader;
  try {
    reader = std::thread([reader_fd, slot, tx = std::move(event_tx), wake, p = std::move(reader_done_promise)]() mutable {
      run_reader(reader_fd, slot, std::move(tx), wake);
      p.set_value();
    });
  } catch (const std::system_error& e) {
    ::close(reader_fd);
    ::close(control_fd);
    return fail(e.what(), true);
  }
  auto [request_tx, request_rx] = Channel<MirrorWindowRequest>::make();
  std::promise<void> writer_done_promise;
  std::future<void> writer_done = writer_done_promise.get_future();
  std::thread writer;
  try {
    writer = std::thread([fd, rx = std::move(request_rx), p = std::move(writer_done_promise)]() mutable {
      run_writer(fd, std::move(rx));
      p.set_value();
    });
  } catch (const std::system_error& e) {
    ::shutdown(control_fd, SHUT_RDWR);
    ::close(control_fd);
    wake->close();
    finish(reader, reader_done, std::chrono::milliseconds(1000));
    return fail(e.what(), true);
  }
  fd = -1;  // the writer owns it now

  system.start_text_input();
  auto start = std::chrono::steady_clock::now();
  LoopIo io{**window,
            event_rx,
            *slot,
            request_tx,
            font.get(),
            [start] {
              return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
            },
            [] {
              auto since = std::chrono::system_clock::now().time_since_epoch();
              auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
              return ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms);
            },
            options.report,
            options.print,
            options.home,
            options.open_folder};
  MirrorEndReason reason;
  {
    EventLoop loop(std::move(io), *screen);
    reason = loop.run();
  }

  // Release everything still pressed on the phone, then say goodbye; wait until the writer has
  // written both (at most 1 s) before the socket is shut down under the reader.
  request_tx.send(ms::InputRequest{input_wire::Reset{}});
  request_tx.send(ms::CloseRequest{});
  request_tx.reset();
  finish(writer, writer_done, std::chrono::milliseconds(1000));
  wake->close();
  ::shutdown(control_fd, SHUT_RDWR);
  finish(reader, reader_done, std::chrono::milliseconds(1000));
  ::close(control_fd);
  event_rx.reset();
  font.reset();
  window->reset();
  system.shutdown();
  return reason;
}

}  // namespace korvane::mirror
