#include <korvane/session_agent/tray/tray.hpp>

#include <korvane/local_ipc/helper_path.hpp>
#include <korvane/session_agent/staging.hpp>

#include <base/text.hpp>
#include <base/user_dirs.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::session_agent::tray {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The members of the file's one JSON object, keys in byte order; empty for anything else.
std::map<std::string, json> read_app_prefs(const fs::path& path) {
  std::map<std::string, json> out;
  auto text = read_file(path);
  if (!text) return out;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
  return out;
}

bool write_whole(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return ::close(fd) == 0;
}

// A temporary sibling, then a rename over the file.
bool replace_file(const fs::path& path, const fs::path& sibling, std::string_view data) {
  return write_whole(sibling, data) && ::rename(sibling.c_str(), path.c_str()) == 0;
}

}  // namespace

std::optional<fs::path> app_prefs_path() {
  auto config = absolute_env("XDG_CONFIG_HOME");
  if (!config) {
    auto home = absolute_env("HOME");
    if (!home) return std::nullopt;
    config = *home + "/.config";
  }
  return fs::path(*config) / "korvane" / "app-prefs.json";
}

bool read_tray_hidden() {
  auto path = app_prefs_path();
  if (!path) return false;
  auto prefs = read_app_prefs(*path);
  auto it = prefs.find("app.tray.hidden");
  return it != prefs.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == "on";
}

void save_tray_hidden(const Printer& print) {
  auto path = app_prefs_path();
  if (!path) return;
  auto prefs = read_app_prefs(*path);
  prefs["app.tray.hidden"] = "on";
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : prefs) {
    if (!first) text += ',';
    first = false;
    text += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    text += ':';
    text += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  text += '}';
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  fs::path sibling = *path;
  sibling.replace_extension("json.next");
  if (ec || !replace_file(*path, sibling, text)) {
    if (print) print("the icon's setting could not be saved");
  }
}

void write_tray_status(const std::string& runtime_dir, TrayStatus status) {
  auto folder = runtime_subdir(runtime_dir, "");
  if (!folder) return;
  std::string_view text = status == TrayStatus::shown ? "shown" : status == TrayStatus::no_host ? "no-host" : "hidden";
  (void)write_whole(folder.value() / "tray-status", text);
}

std::optional<fs::path> downloads_dir() {
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  auto config = absolute_env("XDG_CONFIG_HOME");
  fs::path dirs = fs::path(config ? *config : *home + "/.config") / "user-dirs.dirs";
  auto text = read_file(dirs);
  std::optional<std::string_view> utf8;
  if (text && base::utf8_valid(*text)) utf8 = *text;
  // The folder is sent to the daemon as text; a name that text cannot carry names another folder.
  const std::string named = base::user_dirs::downloads_folder(*home, utf8);
  if (!base::utf8_valid(named) || !base::utf8_valid(*home)) return std::nullopt;
  auto chosen = base::user_dirs::make_landing_folder(*home, named);
  if (!chosen) return std::nullopt;
  return fs::path(*chosen);
}

std::string_view icon_svg(bool waiting) {
  static constexpr std::string_view kNormal =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 200 200\">"
      "<g fill=\"#bebebe\">"
      "<path d=\"M200,100 A100,100 0 1,1 100,0 L100,40 A60,60 0 1,0 160,100 Z\"/>"
      "<path d=\"M110,0 H200 V90 H160 V40 H110 Z\"/>"
      "<path d=\"M100,50 H150 V100 A50,50 0 1,1 100,50 Z\"/>"
      "</g></svg>\n";
  // The same three shapes with everything inside the circle of radius 52 around (162, 38) cut
  // away, then a dot of radius 36 there: a 16-unit gap sets the dot apart. The cut is drawn into
  // the paths themselves (no mask, clip or filter), so that panels whose renderers skip masks or
  // recolour them draw the same picture. The band lies wholly outside the circle and is kept as
  // it is. The circle crosses the L-shape's top edge at x = 162 -/+ sqrt(1260), its right edge
  // at y = 38 -/+ sqrt(1260), its inner corner's edges at x = 162 - sqrt(2700) and
  // y = 38 + sqrt(2700), and touches its left and bottom edges at (110, 38) and (162, 90): three
  // pieces are left. It crosses the centre shape's top and right edges at x = 162 - sqrt(2560)
  // and y = 38 + sqrt(2560).
  static constexpr std::string_view kWaiting =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 200 200\">"
      "<g fill=\"#bebebe\">"
      "<path d=\"M200,100 A100,100 0 1,1 100,0 L100,40 A60,60 0 1,0 160,100 Z\"/>"
      "<path d=\"M110,0 H126.5035 A52,52 0 0,0 110.0385,40 H110 Z"
      " M197.4965,0 H200 V2.5035 A52,52 0 0,0 197.4965,0 Z"
      " M200,73.4965 V90 H160 V89.9615 A52,52 0 0,0 200,73.4965 Z\"/>"
      "<path d=\"M100,50 H111.4036 A52,52 0 0,0 150,88.5964 V100 A50,50 0 1,1 100,50 Z\"/>"
      "<path d=\"M126,38 A36,36 0 1,0 198,38 A36,36 0 1,0 126,38 Z\"/>"
      "</g></svg>\n";
  return waiting ? kWaiting : kNormal;
}

std::optional<fs::path> write_icons(const std::string& runtime_dir) {
  auto folder = runtime_subdir(runtime_dir, "tray-icons");
  if (!folder) return std::nullopt;
  for (bool waiting : {false, true}) {
    std::string name = waiting ? "korvane-tray-waiting-symbolic.svg" : "korvane-tray-symbolic.svg";
    fs::path file = folder.value() / name;
    fs::path sibling = folder.value() / (name + ".next");
    if (!replace_file(file, sibling, icon_svg(waiting))) return std::nullopt;
  }
  return folder.value();
}

void open_app(korvane::tray::TrayPage page) {
  std::string program = "korvane";
  if (auto p = local_ipc::helper_program_path("korvane")) {
    std::error_code ec;
    if (fs::is_regular_file(*p, ec)) program = p->string();
  }
  std::vector<std::string> args = {program};
  if (page == korvane::tray::TrayPage::settings) args.push_back("--page=settings");
  if (page == korvane::tray::TrayPage::files) args.push_back("--page=files");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int r = program.find('/') == std::string::npos
              ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
              : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (r != 0) return;
  try {
    std::thread([pid] {
      pthread_setname_np(pthread_self(), "open-app");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme) || uri.size() == scheme.size()) return std::nullopt;
  std::string_view rest = uri.substr(scheme.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int a = hex(rest[i + 1]), b = hex(rest[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += rest[i];
    }
  }
  if (out.empty() || out[0] != '/') return std::nullopt;
  return out;
}

}  // namespace korvane::session_agent::tray
