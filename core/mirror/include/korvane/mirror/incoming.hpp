// Files the phone sends while its screen is mirrored: a short list (at most 16, oldest first)
// built from the daemon's transfer messages, the entry the panel shows, the panel's texts and
// buttons, and what the buttons do.
#pragma once

#include <korvane/mirror_socket/framing.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::mirror {

inline constexpr size_t kMaxIncoming = 16;

struct IncomingFile {
  enum class State : uint8_t { offered, receiving, saved, failed };
  std::string name;
  State state = State::offered;
  uint64_t received = 0;  // receiving
  std::string path;       // saved
  mirror_socket::TransferId id{};
  uint64_t size = 0;
  uint64_t updated_ms = 0;
};

// Panel button codes.
namespace panel_button {
inline constexpr uint8_t save = 0;
inline constexpr uint8_t open_folder = 1;
inline constexpr uint8_t dismiss = 2;
}  // namespace panel_button
std::string_view panel_button_label(uint8_t code);

class IncomingFiles {
 public:
  void apply(const mirror_socket::Transfer& transfer, uint64_t now);

  struct Current {
    size_t index = 0;
    size_t waiting = 0;  // other offered entries
  };
  // From the newest backwards: the first entry that is offered or receiving, or changed at most
  // 9999 ms ago.
  std::optional<Current> current(uint64_t now) const;

  struct AcceptFile {
    mirror_socket::TransferId id;
  };
  struct OpenFolder {
    std::string folder;
  };
  using ButtonAction = std::variant<std::monostate, AcceptFile, OpenFolder>;
  ButtonAction press(uint8_t code, uint64_t now);

  const std::vector<IncomingFile>& entries() const { return entries_; }

 private:
  void remove_id(const mirror_socket::TransferId& id);
  std::vector<IncomingFile> entries_;
};

struct PanelContent {
  std::vector<std::string> lines;
  std::vector<uint8_t> buttons;
  friend bool operator==(const PanelContent&, const PanelContent&) = default;
};
PanelContent panel_content(const IncomingFile& entry, std::string_view phone_name, size_t waiting);

// 999 bytes, 1.5 KB, 1.9 MB, 12 MB ...
std::string format_byte_size(uint64_t bytes);

// Starts "xdg-open" with the folder (searched on PATH, standard streams on the null device) and
// reaps it on a detached thread. Nothing happens for a path that is not a folder.
void open_folder(const std::string& folder);

}  // namespace korvane::mirror
