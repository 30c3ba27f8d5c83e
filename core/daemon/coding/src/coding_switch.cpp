#include <korvane/daemon/coding_switch.hpp>

#include "durable_file.hpp"

#include <korvane/coding-tools/settings.hpp>
#include <korvane/daemon/process.hpp>
#include <korvane/daemon/shell_hook.hpp>

#include <async/next_event.hpp>
#include <async/time.hpp>

#include <base/text.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace korvane::daemon::coding_switch {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOn = "on\n";
constexpr std::string_view kOff = "off\n";

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

std::optional<CodingSwitchPaths> resolve_paths(const EnvLookup& env, const fs::path& program) {
  auto home = env("HOME");
  // A relative home would put the files below whatever folder the daemon was started in.
  if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
  CodingSwitchPaths paths;
  paths.home = *home;
  auto settings = coding::coding_settings_path(env);
  if (!settings) return std::nullopt;
  paths.settings_file = *settings;
  auto state = env("XDG_STATE_HOME");
  fs::path state_dir = state && !state->empty() ? fs::path(*state) : paths.home / ".local/state";
  paths.switch_file = state_dir / "korvane" / "coding-switch";
  if (!program.empty()) {
    fs::path candidate = program.parent_path() / "korvane";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths.command_line = candidate;
  }
  if (auto shell = env("SHELL"); shell && base::utf8_valid(*shell)) paths.shell = *shell;
  return paths;
}

std::optional<CodingSwitchPaths> resolve_paths() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self.clear();
  return resolve_paths(process_env, self);
}

SwitchState read_switch_file(const fs::path& path) {
  std::string content;
  if (durable_file::read(path, content) != 0) return SwitchState::unknown;
  if (content == kOn) return SwitchState::on;
  if (content == kOff) return SwitchState::off;
  return SwitchState::unknown;
}

std::string settings_content(const std::optional<std::string>& old, bool enabled) {
  nlohmann::json object = nlohmann::json::object();
  if (old) {
    auto parsed = nlohmann::json::parse(*old, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) object = std::move(parsed);
  }
  // The default object type keeps members in the byte order of their keys at every level.
  object["enabled"] = enabled;
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int write_private_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.value();
  fs::path temporary = path;
  temporary.replace_extension("tmp");
  return durable_file::replace(temporary, path, content, 0600);
}

asio::awaitable<bool> probe(fs::path program, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  process::Spawn spawn;
  spawn.path = program.native();
  spawn.args = {"shell-init", "bash"};
  spawn.env = own_environment();
  spawn.stdin_mode = process::Stream::null;
  // What it prints is read and dropped; standard error goes to the null device.
  auto ran = co_await async::with_timeout(process::async_run(ex, std::move(spawn), 1 << 20), limit);
  if (!ran || !*ran) co_return false;
  const auto& output = **ran;
  co_return output.status && *output.status == 0;
}

asio::awaitable<void> apply(const CodingSwitchPaths& paths, bool enabled, std::chrono::steady_clock::duration probe_limit) {
  // 1. The settings file, written only when its bytes change.
  std::string old;
  std::optional<std::string> old_content;
  if (durable_file::read(paths.settings_file, old) == 0) old_content = std::move(old);
  std::string content = settings_content(old_content, enabled);
  if (!old_content || *old_content != content) (void)write_private_file(paths.settings_file, content);
  // 2-4. The hook, when the switch file says it was last applied the other way.
  const SwitchState recorded = read_switch_file(paths.switch_file);
  if (enabled) {
    if (recorded != SwitchState::on) {
      if (!paths.command_line) co_return;
      if (!co_await probe(*paths.command_line, probe_limit)) co_return;
      if (!shell_hook::install(paths.home, *paths.command_line, paths.shell)) co_return;
    }
    (void)write_private_file(paths.switch_file, kOn);
  } else {
    if (recorded != SwitchState::off && !shell_hook::remove(paths.home)) co_return;
    (void)write_private_file(paths.switch_file, kOff);
  }
}

std::optional<bool> coding_sessions_enabled(const core::CoreEvent& event) {
  auto pick = [](const supervisor::ServiceView& v) -> std::optional<bool> {
    if (v.service == supervisor::ServiceKind::coding_sessions) return v.enabled;
    return std::nullopt;
  };
  if (auto* snapshot = std::get_if<core::events::ServicesSnapshot>(&event)) {
    for (const auto& v : snapshot->services)
      if (auto e = pick(v)) return e;
    return std::nullopt;
  }
  if (auto* changed = std::get_if<core::events::ServiceChanged>(&event)) return pick(changed->service);
  return std::nullopt;
}

asio::awaitable<void> run(async::broadcast::Receiver<core::CoreEvent> events, async::CancelToken stop,
                          CodingSwitchPaths paths, std::chrono::steady_clock::duration probe_limit) {
  std::optional<bool> last;
  while (auto event = co_await async::next_event(stop, events)) {
    auto enabled = coding_sessions_enabled(*event);
    if (!enabled || enabled == last) continue;
    last = enabled;
    co_await apply(paths, *enabled, probe_limit);
  }
}

async::JoinHandle<void> start(asio::any_io_executor ex, async::broadcast::Receiver<core::CoreEvent> events,
                              async::CancelToken stop, CodingSwitchPaths paths) {
  return async::spawn(ex, run(std::move(events), std::move(stop), std::move(paths)));
}

}  // namespace korvane::daemon::coding_switch
