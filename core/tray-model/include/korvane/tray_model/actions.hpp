// What activating the tray icon or a menu entry asks for, and what the tray does for it: a local
// step (open the desktop UI, hide the icon, pick and send a file, save an offered file, focus a
// device) or the daemon commands to send, each with the local IPC operation that carries it.
#pragma once

#include <korvane/core/command.hpp>
#include <korvane/local_ipc/frame.hpp>
#include <korvane/tray_model/state.hpp>

#include <base/bytes.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::tray {

enum class TrayPage : uint8_t { home, settings, files };
enum class TrayTarget : uint8_t { speaker, webcam, microphone, mirror };

namespace act {
struct Open {
  TrayPage page = TrayPage::home;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Hide {
  friend bool operator==(const Hide&, const Hide&) = default;
};
struct Focus {
  DeviceId device{};
  friend bool operator==(const Focus&, const Focus&) = default;
};
struct SendFile {
  DeviceId device{};
  friend bool operator==(const SendFile&, const SendFile&) = default;
};
struct SaveOffer {
  TransferId transfer{};
  friend bool operator==(const SaveOffer&, const SaveOffer&) = default;
};
struct Start {
  TrayTarget target = TrayTarget::speaker;
  DeviceId device{};
  friend bool operator==(const Start&, const Start&) = default;
};
struct ShowScreen {
  DeviceId peer{};
  bool control = false;
  friend bool operator==(const ShowScreen&, const ShowScreen&) = default;
};
struct Stop {
  TrayTarget target = TrayTarget::speaker;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct GetInternet {
  DeviceId device{};
  friend bool operator==(const GetInternet&, const GetInternet&) = default;
};
struct CancelTransfer {
  TransferId transfer{};
  friend bool operator==(const CancelTransfer&, const CancelTransfer&) = default;
};
struct StopSending {
  TransferId transfer{};
  friend bool operator==(const StopSending&, const StopSending&) = default;
};
}  // namespace act

using TrayAction = std::variant<act::Open, act::Hide, act::Focus, act::SendFile, act::SaveOffer, act::Start,
                                act::ShowScreen, act::Stop, act::GetInternet, act::CancelTransfer, act::StopSending>;

// A text that names the action's variant and fields, e.g. Open(Home), Stop(Mirror) or
// ShowScreen { peer: DeviceId("kvdev1..."), control: false }. Never shown to the user.
std::string action_text(const TrayAction& action);
// The short description printed when the action is carried out ("open the app", ...).
std::string_view action_description(const TrayAction& action);

// The daemon commands the tray sends, as the core's own command records.
using TrayCommand = std::variant<
    core::cmd::NoteAttended, core::cmd::StartSpeaker, core::cmd::StopSpeaker, core::cmd::GetSpeaker,
    core::cmd::StartWebcam, core::cmd::StopWebcam, core::cmd::GetWebcam, core::cmd::RequestMicrophone,
    core::cmd::StopMicrophone, core::cmd::GetMicrophone, core::cmd::StartMirror, core::cmd::StopMirror,
    core::cmd::GetMirror, core::cmd::RequestHotspot, core::cmd::GetHotspot, core::cmd::ListTransfers,
    core::cmd::OfferFile, core::cmd::AcceptFileOffer, core::cmd::CancelTransfer, core::cmd::WithdrawFileOffer>;

// A command with the local IPC operation that carries it (from the daemon's operation table).
struct OutgoingCommand {
  TrayCommand command;
  local_ipc::LocalIpcOperation operation = 0;
};

// Pairs a command with its operation.
OutgoingCommand outgoing(TrayCommand command);

// The command's JSON payload, written by the daemon's command writer: compact, "command" first,
// the fields in declaration order.
base::Bytes encode_tray_command(const TrayCommand& command);

namespace step {
struct Commands {
  std::vector<OutgoingCommand> commands;
};
struct OpenApp {
  TrayPage page = TrayPage::home;
};
struct Hide {};
struct SendFile {
  DeviceId device{};
};
struct SaveOffer {
  TransferId transfer{};
};
struct Focus {};
}  // namespace step

using TrayStep = std::variant<step::Commands, step::OpenApp, step::Hide, step::SendFile, step::SaveOffer, step::Focus>;

// The step for an action: pure, never fails. Every session start is preceded by note_attended;
// the webcam starts facing back; Start(Mirror) never asks for control.
TrayStep action_to_commands(const TrayAction& action);

}  // namespace korvane::tray
