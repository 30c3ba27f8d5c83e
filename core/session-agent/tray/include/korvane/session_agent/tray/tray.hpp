// The tray thread of the session agent: one single-threaded runtime that keeps its own daemon
// connection and folds the daemon's events into the tray state, serves the icon and the menu on
// the session bus and registers them with the panel's watcher, turns clicks into commands,
// launches of the desktop UI and file-chooser dialogs, and keeps the tray's small files: the
// icons, "tray-status" and the hidden setting in "app-prefs.json".
//
// The tray's folders in the runtime folder ("korvane", "korvane/tray-icons") are private: made
// 0700 when missing and otherwise used only when they pass the daemon's own check (a real
// directory of ours without group or other bits), so a tray started before the daemon never
// locks the daemon out of its folder.
#pragma once

#include <korvane/local_ipc/client.hpp>
#include <korvane/tray_model/actions.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::session_agent::tray {

// One line on standard error; the printer adds "korvane-session-agent: ".
using Printer = std::function<void(std::string_view line)>;

enum class TrayStatus : uint8_t { shown, no_host, hidden };

// ---- files ----

// "korvane/app-prefs.json" in XDG_CONFIG_HOME (absolute) or HOME/.config; none without either.
std::optional<std::filesystem::path> app_prefs_path();
// True when "app.tray.hidden" holds the string "on".
bool read_tray_hidden();
// Records "app.tray.hidden": "on", keeping every other member; reports a failure.
void save_tray_hidden(const Printer& print);
// Writes "shown", "no-host" or "hidden" to "korvane/tray-status" of the runtime folder, in place.
void write_tray_status(const std::string& runtime_dir, TrayStatus status);
// The Downloads folder inside the home folder (user-dirs.dirs, else HOME/Downloads), created when
// missing; none without a usable HOME, when it cannot be made, or when its path is not UTF-8.
std::optional<std::filesystem::path> downloads_dir();
// The two icon files in "korvane/tray-icons", each written to a temporary sibling and renamed
// into place; the folder, or none when it or a file cannot be written.
std::optional<std::filesystem::path> write_icons(const std::string& runtime_dir);
std::string_view icon_svg(bool waiting);

// Starts "korvane" (beside the agent, then ~/.local/libexec/korvane, then PATH) for the page and
// reaps it on a thread "open-app"; nothing is reported.
void open_app(korvane::tray::TrayPage page);

// The local path of a "file://" URI with an absolute path, %XX decoded; none otherwise.
std::optional<std::string> file_uri_to_path(std::string_view uri);

// ---- the thread ----

struct TrayOptions {
  std::string runtime_dir;
  std::chrono::steady_clock::duration retry = std::chrono::seconds(5);
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  local_ipc::ClientOptions client;
  Printer print;
};

// The tray loop; never completes.
asio::awaitable<void> run_tray(TrayOptions options);

// Starts the detached thread "tray" running the loop on a runtime of its own.
void start_tray_thread(std::string runtime_dir, Printer print);

}  // namespace korvane::session_agent::tray
