// One core on the real components, as a process of its own, for the tests that exchange
// envelopes between two cores and kill one of them: it opens the store in the folder given as its
// first argument (keyed with the storage tests' secret), initializes, and then
//   reads commands on standard input, one a line:
//     queue HEX   queue_envelope with the envelope whose wire encoding HEX is
//     offer DEVICE PATH       offer_file of PATH to the device (its text form)
//     accept UUID DIR         accept_file_offer into DIR
//     shutdown    shutdown
//   writes events on standard output, one a line:
//     ready | stopped | error CODE | delivery UUID STATE | inbound UUID OUTCOME | failed STAGE CODE
//     offered UUID SIZE | progress UUID BYTES | completed UUID | transfer-failed UUID | served UUID BYTES
// It ends after `stopped`, or when standard input closes (then it shuts its core down first).
// With the option --logind after the folder it runs as korvaned does on a desktop: the core reads
// its store as the runtime's storage too, and the daemon's logind host (on the system bus that
// DBUS_SYSTEM_BUS_ADDRESS names) is its unlock and session lock host, reported as `unlock-host`
// once installed (`no-unlock-host` when it cannot start).
#include <korvane/kernel/components.hpp>

#include <korvane/core/core.hpp>
#include <korvane/core/start.hpp>
#include <korvane/daemon/unlock.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/storage/worker.hpp>

#include "../../../storage/tests/test_util.hpp"

#include <base/bytes.hpp>
#include <base/clock.hpp>
#include <base/text.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace korvane;
namespace ev = core::events;

std::string_view delivery_name(core::DeliveryState::Kind k) {
  switch (k) {
    case core::DeliveryState::Kind::queued: return "queued";
    case core::DeliveryState::Kind::sent: return "sent";
    case core::DeliveryState::Kind::delivered: return "delivered";
    case core::DeliveryState::Kind::read: return "read";
    case core::DeliveryState::Kind::failed: return "failed";
  }
  return "?";
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The line for an event this program reports, or "" for the others.
std::string line_of(const core::CoreEvent& e) {
  if (std::holds_alternative<ev::Ready>(e)) return "ready";
  if (std::holds_alternative<ev::Stopped>(e)) return "stopped";
  if (auto* err = std::get_if<ev::Error>(&e)) return "error " + std::string(core::error_text(err->code));
  if (auto* f = std::get_if<ev::InitializationFailed>(&e))
    return "failed " + std::to_string(int(f->stage)) + " " + std::string(core::error_text(f->code));
  if (auto* d = std::get_if<ev::DeliveryChanged>(&e))
    return "delivery " + base::uuid_text(d->message_id) + " " + std::string(delivery_name(d->state.kind));
  if (auto* i = std::get_if<ev::InboundChanged>(&e))
    return "inbound " + base::uuid_text(i->message_id) + " " +
           (i->state == core::InboundOutcome::applied ? "applied" : "duplicate");
  if (auto* o = std::get_if<ev::FileOfferReceived>(&e))
    return "offered " + base::uuid_text(o->transfer_id) + " " + std::to_string(o->size_bytes);
  if (auto* p = std::get_if<ev::FileTransferProgress>(&e))
    return "progress " + base::uuid_text(p->transfer_id) + " " + std::to_string(p->transferred_bytes);
  if (auto* c = std::get_if<ev::FileTransferCompleted>(&e)) return "completed " + base::uuid_text(c->transfer_id);
  if (auto* f = std::get_if<ev::FileTransferFailed>(&e)) return "transfer-failed " + base::uuid_text(f->transfer_id);
  if (auto* s = std::get_if<ev::FileChunkServed>(&e))
    return "served " + base::uuid_text(s->transfer_id) + " " + std::to_string(s->served_bytes);
  return "";
}

// Lines from standard input, handed from the reading thread to the core's thread.
struct Input {
  std::mutex m;
  std::deque<std::string> lines;
  bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool logind = argc == 3 && std::string_view(argv[2]) == "--logind";
  if (argc != 2 && !logind) {
    std::fprintf(stderr, "exchange_core: usage: exchange_core STORE_DIR [--logind]\n");
    return 2;
  }
  auto opened = storage::open_store(argv[1], storage::testing::test_secret());
  if (!opened) {
    std::fprintf(stderr, "exchange_core: the store does not open\n");
    return 1;
  }
  auto owner = storage::spawn_worker(std::move(*opened), storage::testing::test_secret());
  if (!owner) {
    std::fprintf(stderr, "exchange_core: the storage thread does not start\n");
    return 1;
  }
  asio::io_context io;
  kernel::ComponentOptions options;
  options.io = &io;
  core::StartOptions start;
  std::shared_ptr<storage_owner::StorageOwner> runtime_store;
  if (logind) runtime_store = kernel::runtime_storage(*owner);
  auto built = kernel::components(std::move(*owner), options);
  start.kernel = kernel::make_kernel(std::move(built.ports));
  start.services = std::move(built.services);
  auto handle = core::start_core(io.get_executor(), std::move(runtime_store), std::nullopt, 64, 1024, std::move(start));
  auto events = core::subscribe(handle);
  if (logind) {
    asio::co_spawn(io, [&handle]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto started = daemon::unlock::LogindUnlockHost::start(ex, daemon::unlock::Options{});
      auto host = co_await std::move(started);
      if (!host) {
        say("no-unlock-host");
        co_return;
      }
      core::install_unlock_host(handle, host);
      core::install_session_lock_host(handle, host);
      say("unlock-host");
    }, asio::detached);
  }
  (void)core::send_command(handle, core::cmd::Initialize{});

  auto input = std::make_shared<Input>();
  std::thread([input] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(input->m);
      input->lines.push_back(line);
    }
    std::lock_guard lock(input->m);
    input->closed = true;
  }).detach();

  bool shutting_down = false;
  for (;;) {
    io.run_for(std::chrono::milliseconds(10));
    std::deque<std::string> lines;
    bool closed = false;
    {
      std::lock_guard lock(input->m);
      lines.swap(input->lines);
      closed = input->closed;
    }
    for (const auto& line : lines) {
      if (line.rfind("queue ", 0) == 0) {
        auto bytes = base::hex_decode(line.substr(6));
        auto now = static_cast<uint64_t>(base::system_clock().now_ms());
        std::optional<wire::EnvelopeV1> envelope;
        if (bytes) {
          auto decoded =
              wire::decode_envelope(base::ByteView(bytes->data(), bytes->size()), now, wire::kMaxEnvelopeBytes);
          if (decoded) envelope = std::move(*decoded);
        }
        if (!envelope) {
          std::fprintf(stderr, "exchange_core: an envelope that does not decode\n");
          continue;
        }
        // A full command queue refuses the command as the kernel would: reported the same way.
        if (auto sent = core::send_command(handle, core::cmd::QueueEnvelope{std::move(*envelope)}); !sent)
          say("error " + std::string(core::error_text(sent.error())));
      } else if (line.rfind("offer ", 0) == 0) {
        auto rest = line.substr(6);
        auto space = rest.find(' ');
        auto device = protocol::parse_device_id(rest.substr(0, space));
        if (space == std::string::npos || !device) {
          std::fprintf(stderr, "exchange_core: an offer without a device and a path\n");
          continue;
        }
        (void)core::send_command(handle, core::cmd::OfferFile{rest.substr(space + 1), {*device}});
      } else if (line.rfind("accept ", 0) == 0) {
        auto rest = line.substr(7);
        auto space = rest.find(' ');
        auto id = base::uuid_parse(rest.substr(0, space));
        if (space == std::string::npos || !id) {
          std::fprintf(stderr, "exchange_core: an accept without a transfer and a folder\n");
          continue;
        }
        (void)core::send_command(handle, core::cmd::AcceptFileOffer{*id, rest.substr(space + 1)});
      } else if (line == "shutdown" && !shutting_down) {
        shutting_down = true;
        (void)core::send_command(handle, core::cmd::Shutdown{});
      }
    }
    if (closed && !shutting_down) {
      shutting_down = true;
      (void)core::send_command(handle, core::cmd::Shutdown{});
    }
    for (;;) {
      auto got = events.try_recv();
      if (!got) {
        if (got.error().kind == async::broadcast::RecvErrorKind::Lagged) {
          say("lagged");
          continue;
        }
        break;
      }
      auto line = line_of(*got);
      if (!line.empty()) say(line);
      if (std::holds_alternative<ev::Stopped>(*got)) {
        // Whatever the runtime still has to finish runs before the process ends.
        io.run_for(std::chrono::milliseconds(100));
        std::_Exit(0);
      }
    }
  }
}
