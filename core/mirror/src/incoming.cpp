/*
 * Tracks files offered by the phone and supplies the text and buttons of the panel about them.
 * Transfer updates change a list ordered by offer, newest last; `current` picks the one entry to
 * show, and `press` applies a button to that same choice. `press` changes only the list and
 * returns what the caller must do, such as accept a file or open a folder. The remaining functions
 * turn an entry into display text and start the desktop's folder opener.
 */
#include <korvane/mirror/incoming.hpp>

#include <base/text.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

extern char** environ;

namespace korvane::mirror {
namespace ms = mirror_socket;

std::string_view panel_button_label(uint8_t code) {
  switch (code) {
    case panel_button::save: return "Save to Downloads";
    case panel_button::open_folder: return "Open folder";
    default: return "Dismiss";
  }
}

void IncomingFiles::remove_id(const ms::TransferId& id) {
  std::erase_if(entries_, [&](const IncomingFile& f) { return f.id == id; });
}

void IncomingFiles::apply(const ms::Transfer& t, uint64_t now) {
  if (auto* offer = std::get_if<ms::TransferOffered>(&t.update)) {
    // A repeated offer replaces the earlier entry and moves to the end, so ids stay unique in the
    // list.
    remove_id(t.id);
    IncomingFile f;
    f.name = offer->file_name;
    f.id = t.id;
    f.size = offer->size;
    f.updated_ms = now;
    entries_.push_back(std::move(f));
    // One offer adds one entry, so dropping the oldest once is enough to restore the limit,
    // whatever state that entry is in.
    if (entries_.size() > kMaxIncoming) entries_.erase(entries_.begin());
    return;
  }
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const IncomingFile& f) { return f.id == t.id; });
  // Updates for an entry that was dismissed or pushed out are ignored, so late progress does not
  // bring it back.
  if (it == entries_.end()) return;
  if (auto* p = std::get_if<ms::TransferProgress>(&t.update)) {
    it->state = IncomingFile::State::receiving;
    it->received = p->transferred;
    it->size = p->total;
  } else if (auto* c = std::get_if<ms::TransferCompleted>(&t.update)) {
    it->state = IncomingFile::State::saved;
    it->path = c->path;
  } else {
    it->state = IncomingFile::State::failed;
  }
  it->updated_ms = now;
}

// Searches from the newest entry back. Offered and receiving files qualify at any age, saved and
// failed ones for 9999 ms after their last update: one updated at 5000 shows until 14999 and is
// gone at 15000. The index holds only until the list changes.
std::optional<IncomingFiles::Current> IncomingFiles::current(uint64_t now) const {
  for (size_t i = entries_.size(); i-- > 0;) {
    const auto& f = entries_[i];
    bool active = f.state == IncomingFile::State::offered || f.state == IncomingFile::State::receiving;
    // The first test covers a stamp ahead of `now`, where the unsigned difference would wrap to a
    // huge age.
    bool recent = now < f.updated_ms || now - f.updated_ms <= 9999;
    if (!active && !recent) continue;
    size_t waiting = 0;
    for (const auto& other : entries_) {
      if (other.id != f.id && other.state == IncomingFile::State::offered) ++waiting;
    }
    return Current{i, waiting};
  }
  return std::nullopt;
}

// Chooses the entry anew, and it may have changed since the button was drawn. The state checks
// therefore turn a button that no longer fits into no action.
IncomingFiles::ButtonAction IncomingFiles::press(uint8_t code, uint64_t now) {
  auto cur = current(now);
  if (!cur) return std::monostate{};
  IncomingFile& f = entries_[cur->index];
  if (code == panel_button::save) {
    if (f.state != IncomingFile::State::offered) return std::monostate{};
    // Set at once, without waiting for a progress update, so a second press finds no offered file
    // and sends no second accept.
    f.state = IncomingFile::State::receiving;
    f.received = 0;
    f.updated_ms = now;
    return AcceptFile{f.id};
  }
  if (code == panel_button::open_folder) {
    if (f.state != IncomingFile::State::saved || f.path.empty() || f.path.front() != '/') return std::monostate{};
    size_t slash = f.path.find_last_of('/');
    // "/" alone has no parent; "/name" has the root as its parent.
    if (f.path.find_first_not_of('/') == std::string::npos) return std::monostate{};
    // For "/data/in/a.txt" the last slash is at index 8, which gives "/data/in".
    std::string parent = slash == 0 ? std::string("/") : f.path.substr(0, slash);
    return OpenFolder{std::move(parent)};
  }
  if (code == panel_button::dismiss) remove_id(f.id);
  return std::monostate{};
}

namespace {

// The shown name in curly quotes, shortened to 24 + "…" + 11 characters when above 36.
std::string shown_name(const std::string& name) {
  // Splitting into decoded characters, not bytes, keeps the shortening from cutting a multi-byte
  // character in half.
  std::vector<std::string_view> chars;
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp;
    size_t n = base::utf8_decode_lossy(name, pos, cp);
    chars.push_back(std::string_view(name).substr(pos, n));
    pos += n;
  }
  std::string body;
  if (chars.size() > 36) {
    for (size_t i = 0; i < 24; ++i) body += chars[i];
    body += "\u2026";
    // With 40 characters this copies indexes 29 to 39. The result has 24 + 1 + 11 = 36 characters,
    // the same as the longest name left whole.
    for (size_t i = chars.size() - 11; i < chars.size(); ++i) body += chars[i];
  } else {
    body = name;
  }
  return "\u201C" + body + "\u201D";
}

}  // namespace

PanelContent panel_content(const IncomingFile& f, std::string_view phone_name, size_t waiting) {
  PanelContent out;
  std::string name = shown_name(f.name);
  std::string size = format_byte_size(f.size);
  switch (f.state) {
    case IncomingFile::State::offered:
      out.lines = {std::string(phone_name) + " is sending", name + " (" + size + ")"};
      out.buttons = {panel_button::save, panel_button::dismiss};
      break;
    case IncomingFile::State::receiving: {
      uint64_t percent = 0;
      // An unknown or zero size shows 0% instead of dividing by zero. Otherwise 50 of 200 bytes
      // gives 5000 / 200 = 25; when the product would overflow, the largest 64-bit value takes its
      // place.
      if (f.size != 0) {
        percent = f.received > std::numeric_limits<uint64_t>::max() / 100
                      ? std::numeric_limits<uint64_t>::max() / f.size
                      : f.received * 100 / f.size;
      }
      out.lines = {"Saving " + name, std::to_string(percent) + "% of " + size};
      out.buttons = {panel_button::dismiss};
      break;
    }
    case IncomingFile::State::saved:
      out.lines = {"Saved " + name, "in Downloads"};
      out.buttons = {panel_button::open_folder, panel_button::dismiss};
      break;
    case IncomingFile::State::failed:
      out.lines = {name, "did not arrive"};
      out.buttons = {panel_button::dismiss};
      break;
  }
  if (waiting > 0) out.lines.push_back("and " + std::to_string(waiting) + " more waiting");
  return out;
}

// Uses decimal units and truncates, with one decimal below 10: 1999 gives "1.9 KB" and 12345678
// gives "12 MB".
std::string format_byte_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  struct Unit {
    uint64_t power;
    const char* name;
  };
  static constexpr Unit units[] = {{1000ull, "KB"}, {1000000ull, "MB"}, {1000000000ull, "GB"}, {1000000000000ull, "TB"}};
  // Sizes from 1000 TB up match no unit in the loop and stay in TB.
  const Unit* unit = &units[3];
  for (const auto& u : units) {
    if (bytes < u.power * 1000) {
      unit = &u;
      break;
    }
  }
  uint64_t whole = bytes / unit->power;
  std::string out = std::to_string(whole);
  if (whole < 10) out += "." + std::to_string((bytes % unit->power) / (unit->power / 10));
  return out + " " + unit->name;
}

void open_folder(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets /dev/null for its standard streams, so it neither reads this program's input
  // nor writes into its output.
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const char* argv[] = {"xdg-open", folder.c_str(), nullptr};
  pid_t pid = 0;
  // No shell is involved: the folder is passed as one argument, so spaces or quotes in it need no
  // escaping.
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // The child must be waited for or it stays a zombie while this process runs. A detached thread
  // does that, so the caller does not block until the opener exits.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace korvane::mirror
