// The agent's three commands, written by the daemon's own command writer.
#include <korvane/session_agent/agent.hpp>

#include <korvane/daemon/command_json.hpp>

namespace korvane::session_agent {

std::string post_clipboard_json(std::string_view text) {
  core::cmd::PostClipboard c;
  c.text = std::string(text);
  c.sensitive = false;
  return daemon::write_command(core::CoreCommand(std::move(c)));
}

std::string post_clipboard_image_json(std::string_view source_path) {
  core::cmd::PostClipboardImage c;
  c.source_path = std::string(source_path);
  return daemon::write_command(core::CoreCommand(std::move(c)));
}

std::string accept_file_offer_json(const base::Uuid& transfer_id, std::string_view destination_directory) {
  core::cmd::AcceptFileOffer c;
  c.transfer_id = transfer_id;
  c.destination_directory = std::string(destination_directory);
  return daemon::write_command(core::CoreCommand(std::move(c)));
}

}  // namespace korvane::session_agent

namespace korvane::session_agent {

std::string mirror_ticket_request_json(const base::Uuid& session_id) {
  return daemon::write_mirror_ticket_request(daemon::MirrorTicketRequest{session_id});
}

}  // namespace korvane::session_agent
