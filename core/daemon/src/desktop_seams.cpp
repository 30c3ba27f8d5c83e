// The main task's desktop facilities: the mirror socket with its tickets, the file operations it
// asks of the core, and the relay of the core's transfer events to the mirror windows.
#include <korvane/daemon/daemon.hpp>

#include <korvane/daemon/coding_switch.hpp>
#include <korvane/daemon/mirror.hpp>
#include <korvane/daemon/notify_linux.hpp>
#include <korvane/daemon/user_dirs.hpp>

#include <base/text.hpp>
#include <base/user_dirs.hpp>

#include <system_error>

namespace korvane::daemon {
namespace fs = std::filesystem;

namespace {

// The request handling's view of the mirror socket: tickets for its windows.
class SocketTickets final : public MirrorTicketHost {
 public:
  explicit SocketTickets(std::shared_ptr<mirror::MirrorSocketState> state) : state_(std::move(state)) {}
  // Moves the ticket, socket and label out of the grant into the request handling's own type. No
  // grant from the socket state gives nullopt.
  std::optional<MirrorTicketGrant> grant_ticket(const core::Uuid& session_id) override {
    auto granted = mirror::grant_ticket(*state_, session_id);
    if (!granted) return std::nullopt;
    return MirrorTicketGrant{std::move(granted->ticket), std::move(granted->socket), std::move(granted->label)};
  }

 private:
  std::shared_ptr<mirror::MirrorSocketState> state_;
};

// The core's transfer events as the mirror windows take them; none for every other event.
std::optional<mirror::TransferEvent> transfer_event(const core::CoreEvent& event) {
  using K = mirror::TransferEvent::Kind;
  // Fields that an event does not set keep their defaults, so a reader must look at `kind` first.
  mirror::TransferEvent out;
  if (auto* e = std::get_if<core::events::FileOfferReceived>(&event)) {
    out.kind = K::offered;
    out.id = e->transfer_id;
    out.origin = e->origin_device_id;
    out.text = e->file_name;
    out.size = e->size_bytes;
  } else if (auto* e = std::get_if<core::events::FileTransferProgress>(&event)) {
    out.kind = K::progress;
    out.id = e->transfer_id;
    // For progress, `size` is the number of bytes moved so far and `total` the full size; for an
    // offer, `size` is the full size.
    out.size = e->transferred_bytes;
    out.total = e->total_bytes;
  } else if (auto* e = std::get_if<core::events::FileTransferCompleted>(&event)) {
    out.kind = K::completed;
    out.id = e->transfer_id;
    out.text = e->path;
  } else if (auto* e = std::get_if<core::events::FileTransferFailed>(&event)) {
    out.kind = K::failed;
    out.id = e->transfer_id;
  } else if (auto* e = std::get_if<core::events::FileTransferCancelled>(&event)) {
    // A cancelled transfer reaches the windows as failed, the same as a real failure, with nothing
    // to tell them apart.
    out.kind = K::failed;
    out.id = e->transfer_id;
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Turns the windows' file requests into core commands. The lambdas hold their own copies of the
// handle and the home path, so they stay usable after the arguments are gone.
MirrorOperations mirror_operations(const core::CoreHandle& handle, const fs::path& home) {
  MirrorOperations ops;
  // Sends one command per file and stops at the first that cannot be sent. With three paths and a
  // refusal on the second, the first offer stays sent, the third is not tried and the result is
  // false. An empty list gives true.
  ops.offer_files = [handle](const std::vector<std::string>& paths, const core::DeviceId& device) {
    for (const auto& path : paths) {
      core::cmd::OfferFile offer;
      offer.source_path = path;
      offer.recipients = {device};
      if (!core::send_command(handle, std::move(offer))) return false;
    }
    return true;
  };
  ops.accept_transfer = [handle, home](const core::Uuid& transfer_id) {
    // The folder is made before the core is told to accept, so the command names a place that is
    // already there.
    auto folder = base::user_dirs::make_landing_folder(home.native(), user_dirs::downloads_folder(home.native()));
    // The command is written as JSON text, so a folder name that is not valid UTF-8 is refused
    // here and no command goes out.
    if (!folder || !base::utf8_valid(*folder)) return false;
    core::cmd::AcceptFileOffer accept;
    accept.transfer_id = transfer_id;
    accept.destination_directory = *folder;
    // True says that the command was sent, not that the file has arrived; that comes later as a
    // transfer event.
    return static_cast<bool>(core::send_command(handle, std::move(accept)));
  };
  return ops;
}

// Fills in the real facilities as replaceable functions. Nothing starts here; the socket, the
// notifications and the coding switch start when the main task calls each one.
MainTaskSeams default_main_seams() {
  MainTaskSeams seams;
  seams.mirror_socket = [](const fs::path& service_folder, uid_t uid, const fs::path& program,
                           MirrorOperations operations) -> base::Result<MirrorParts, std::string> {
    // The daemon's and the mirror's operation types are separate, so the two callbacks are moved
    // across one by one.
    mirror::Operations ops;
    ops.offer_files = std::move(operations.offer_files);
    ops.accept_transfer = std::move(operations.accept_transfer);
    auto served = mirror::serve_socket(service_folder.native(), uid, program.native(), std::move(ops));
    // A socket that cannot be served passes its error text up, before any part has been built.
    if (!served) return base::unexpected(served.error());
    // The host, the tickets and the event callback share this one state, so a ticket granted
    // through one is known to the others. It lives until the last of them is gone.
    auto state = *served;
    MirrorParts parts;
    parts.host = std::make_shared<mirror::SocketMirrorHost>(state);
    parts.tickets = std::make_shared<SocketTickets>(state);
    parts.on_event = [state](const core::CoreEvent& event) {
      // Events that are no transfer stop here and do not reach the mirror.
      if (auto transfer = transfer_event(event)) mirror::on_transfer_event(*state, *transfer);
    };
    return parts;
  };
  seams.notifications = [](asio::any_io_executor ex, asio::any_io_executor blocking,
                           async::broadcast::Receiver<core::CoreEvent> events, async::CancelToken stop) {
    // `ex` is copied because the spawn below needs it again, while the blocking executor is used
    // just once and can be moved.
    notify_linux::NotificationClient client(ex, std::move(blocking));
    return async::spawn(ex, notify_linux::run_notifications(std::move(events), std::move(stop), std::move(client)));
  };
  seams.coding_switch = [](asio::any_io_executor ex, async::broadcast::Receiver<core::CoreEvent> events,
                           async::CancelToken stop) -> std::optional<async::JoinHandle<void>> {
    auto paths = coding_switch::resolve_paths();
    // Without its paths the switch is not started, and the caller gets no handle to join.
    if (!paths) return std::nullopt;
    // The receiver and the stop token move into the task, whose handle goes back to the caller for
    // joining.
    return coding_switch::start(std::move(ex), std::move(events), std::move(stop), std::move(*paths));
  };
  return seams;
}

}  // namespace korvane::daemon
