#include <korvane/tray_model/actions.hpp>

#include <korvane/protocol/device_id.hpp>

namespace korvane::tray {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string_view page_name(TrayPage p) {
  switch (p) {
    case TrayPage::home: return "Home";
    case TrayPage::settings: return "Settings";
    case TrayPage::files: return "Files";
  }
  return "Home";
}

std::string_view target_name(TrayTarget t) {
  switch (t) {
    case TrayTarget::speaker: return "Speaker";
    case TrayTarget::webcam: return "Webcam";
    case TrayTarget::microphone: return "Microphone";
    case TrayTarget::mirror: return "Mirror";
  }
  return "Speaker";
}

std::string device_text(const DeviceId& d) {
  std::string out = "DeviceId(\"";
  protocol::encode_device_id(d, out);
  out += "\")";
  return out;
}

std::string transfer_text(const TransferId& t) { return "TransferId(" + base::uuid_text(t) + ")"; }

std::vector<OutgoingCommand> session_start(TrayCommand start) {
  std::vector<OutgoingCommand> out;
  out.push_back(outgoing(core::cmd::NoteAttended{}));
  out.push_back(outgoing(std::move(start)));
  return out;
}

std::vector<OutgoingCommand> one(TrayCommand c) {
  std::vector<OutgoingCommand> out;
  out.push_back(outgoing(std::move(c)));
  return out;
}

step::Commands start_mirror(const DeviceId& peer, bool control) {
  core::cmd::StartMirror c;
  c.peer_device_id = peer;
  c.control = control;
  return {session_start(c)};
}

}  // namespace

std::string action_text(const TrayAction& action) {
  return std::visit(
      Overload{
          [](const act::Open& a) { return "Open(" + std::string(page_name(a.page)) + ")"; },
          [](const act::Hide&) { return std::string("Hide"); },
          [](const act::Focus& a) { return "Focus(" + device_text(a.device) + ")"; },
          [](const act::SendFile& a) { return "SendFile(" + device_text(a.device) + ")"; },
          [](const act::SaveOffer& a) { return "SaveOffer(" + transfer_text(a.transfer) + ")"; },
          [](const act::Start& a) {
            return "Start(" + std::string(target_name(a.target)) + ", " + device_text(a.device) + ")";
          },
          [](const act::ShowScreen& a) {
            return "ShowScreen { peer: " + device_text(a.peer) + ", control: " + (a.control ? "true" : "false") +
                   " }";
          },
          [](const act::Stop& a) { return "Stop(" + std::string(target_name(a.target)) + ")"; },
          [](const act::GetInternet& a) { return "GetInternet(" + device_text(a.device) + ")"; },
          [](const act::CancelTransfer& a) { return "CancelTransfer(" + transfer_text(a.transfer) + ")"; },
          [](const act::StopSending& a) { return "StopSending(" + transfer_text(a.transfer) + ")"; },
      },
      action);
}

std::string_view action_description(const TrayAction& action) {
  static constexpr std::string_view kTexts[] = {
      "open the app", "hide the icon",  "choose a device", "send a file",     "save a file",    "start a session",
      "start a session", "stop a session", "get internet",  "stop a transfer", "stop a transfer",
  };
  static_assert(std::size(kTexts) == std::variant_size_v<TrayAction>);
  return kTexts[action.index()];
}

TrayStep action_to_commands(const TrayAction& action) {
  return std::visit(
      Overload{
          [](const act::Open& a) -> TrayStep { return step::OpenApp{a.page}; },
          [](const act::Hide&) -> TrayStep { return step::Hide{}; },
          [](const act::Focus&) -> TrayStep { return step::Focus{}; },
          [](const act::SendFile& a) -> TrayStep { return step::SendFile{a.device}; },
          [](const act::SaveOffer& a) -> TrayStep { return step::SaveOffer{a.transfer}; },
          [](const act::Start& a) -> TrayStep {
            switch (a.target) {
              case TrayTarget::speaker: {
                core::cmd::StartSpeaker c;
                c.peer_device_id = a.device;
                return step::Commands{session_start(c)};
              }
              case TrayTarget::webcam: {
                core::cmd::StartWebcam c;
                c.peer_device_id = a.device;
                c.facing = core::CameraFacing::back;
                return step::Commands{session_start(c)};
              }
              case TrayTarget::microphone: {
                core::cmd::RequestMicrophone c;
                c.peer_device_id = a.device;
                return step::Commands{session_start(c)};
              }
              case TrayTarget::mirror: break;
            }
            return start_mirror(a.device, false);
          },
          [](const act::ShowScreen& a) -> TrayStep { return start_mirror(a.peer, a.control); },
          [](const act::Stop& a) -> TrayStep {
            switch (a.target) {
              case TrayTarget::speaker: return step::Commands{one(core::cmd::StopSpeaker{})};
              case TrayTarget::webcam: return step::Commands{one(core::cmd::StopWebcam{})};
              case TrayTarget::microphone: return step::Commands{one(core::cmd::StopMicrophone{})};
              case TrayTarget::mirror: break;
            }
            return step::Commands{one(core::cmd::StopMirror{})};
          },
          [](const act::GetInternet& a) -> TrayStep {
            core::cmd::RequestHotspot c;
            c.peer_device_id = a.device;
            return step::Commands{one(c)};
          },
          [](const act::CancelTransfer& a) -> TrayStep {
            core::cmd::CancelTransfer c;
            c.transfer_id = a.transfer;
            return step::Commands{one(c)};
          },
          [](const act::StopSending& a) -> TrayStep {
            core::cmd::WithdrawFileOffer c;
            c.transfer_id = a.transfer;
            return step::Commands{one(c)};
          },
      },
      action);
}

}  // namespace korvane::tray
