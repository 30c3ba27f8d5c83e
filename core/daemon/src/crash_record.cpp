/*
 * Leaves a small JSON record of a program's last fatal end in the user's state folder.
 * install_panic_hook() works out the path and puts a terminate handler in place; fatal() stores
 * its message and place in thread-local variables and calls std::terminate. The handler takes the
 * message from there or from the exception in flight, has panic_hook() write the record, then
 * passes control to the earlier handler. Writing is best effort: a failure on the way gives up
 * silently, so the process still ends as it would have.
 */
#include <korvane/daemon/crash_record.hpp>

#include <korvane/daemon/event_json.hpp>

#include <base/text.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon {
namespace fs = std::filesystem;
namespace {

// What the handler needs at the end, worked out at install time so that the environment need not
// be read while the process is dying.
struct Installed {
  fs::path path;
  std::string program;
  std::terminate_handler earlier = nullptr;
};
// Null until the hook is installed; the handler tests it, since it decides whether there is a path
// to write to.
Installed* g_installed = nullptr;

// What `fatal` hands the terminate handler on its thread.
thread_local std::string t_message;
thread_local std::source_location t_where;
// Tells a call of fatal() from a plain std::terminate. Thread-local works because the handler runs
// on the thread that called terminate.
thread_local bool t_pending = false;

// An unset, empty or relative value counts as absent, so a record cannot land relative to the
// working directory.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// At most `limit` characters (code points) of a text.
std::string_view first_chars(std::string_view s, size_t limit) {
  // `i` counts bytes and `chars` code points. With limit 2, "a" followed by a two-byte letter
  // moves `i` from 0 to 1 to 3, so the cut never splits a well-formed sequence.
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < limit) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    ++chars;
  }
  // A sequence cut short at the end of the text can carry `i` past the size.
  return s.substr(0, std::min(i, s.size()));
}

std::string thread_name() {
  char name[64] = {};
  bool named = pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0];
  // On Linux the main thread's id equals the process id.
  bool main = ::gettid() == ::getpid();
  if (main) return "main";
  // A new thread inherits the process's name; only a name of its own counts.
  char process[64] = {};
  FILE* f = std::fopen("/proc/self/comm", "r");
  if (f) {
    if (std::fgets(process, sizeof process, f)) process[std::strcspn(process, "\n")] = 0;
    std::fclose(f);
  }
  // Without this test a thread that was never named would be reported under the program's name.
  if (!named || std::string_view(name) == process) return "unnamed";
  return name;
}

// Record first, then the message, then the earlier handler, which may not return. The abort covers
// a missing handler or one that does return.
void terminate_handler() {
  if (g_installed) {
    std::string message = "panic";
    std::source_location where = std::source_location::current();
    std::string location;
    if (t_pending) {
      message = t_message.empty() ? "panic" : t_message;
      where = t_where;
    } else if (auto e = std::current_exception()) {
      // Rethrowing is the way to read the exception's text. One that is not a std::exception keeps
      // the message "panic", and the place is then this handler's own.
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        message = x.what();
      } catch (...) {
      }
    }
    panic_hook(g_installed->path, g_installed->program, message, where);
  }
  // Printed for fatal() alone; an uncaught exception is left to the earlier handler.
  if (t_pending)
    std::fprintf(stderr, "%s: fatal error at %s:%u: %s\n", g_installed ? g_installed->program.c_str() : "korvane",
                 t_where.file_name(), static_cast<unsigned>(t_where.line()), t_message.c_str());
  if (g_installed && g_installed->earlier) g_installed->earlier();
  std::abort();
}

}  // namespace

// Prefers XDG_STATE_HOME, then .local/state below HOME; with neither there is no path. The
// program's name is part of the file name, so programs do not overwrite each other's record.
std::optional<fs::path> panic_record_path(std::string_view program) {
  fs::path home;
  if (auto s = absolute_env("XDG_STATE_HOME")) home = *s;
  else if (auto h = absolute_env("HOME")) home = fs::path(*h) / ".local/state";
  else return std::nullopt;
  return home / "korvane" / ("last-panic-" + std::string(program) + ".json");
}

std::string panic_record_json(uint64_t at_ms, std::string_view location, std::string_view message,
                              std::string_view program, std::string_view thread) {
  std::string out = "{\"at_ms\":" + std::to_string(at_ms) + ",\"location\":";
  write_json_string(location, out);
  out += ",\"message\":";
  // Cut to 300 code points before escaping, so the written text can be longer in bytes.
  write_json_string(first_chars(message, 300), out);
  out += ",\"program\":";
  write_json_string(program, out);
  out += ",\"thread\":";
  write_json_string(thread, out);
  out += ",\"version\":";
  write_json_string(kProgramVersion, out);
  out += "}";
  return out;
}

// Writes to a temporary file and renames it over the record, so a reader finds the old record or
// the whole new one.
void panic_hook(const fs::path& path, std::string_view program, std::string_view message,
                const std::source_location& where) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number.
  uint64_t at_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line());
  std::string json = panic_record_json(at_ms, location, message.empty() ? "panic" : message, program, thread_name());

  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0700) != 0) return;
  }
  fs::path temp = path;
  // Same folder, so the rename stays within one file system; the thread id keeps two threads
  // ending together from sharing a file.
  temp += "." + std::to_string(::gettid()) + ".tmp";
  ::unlink(temp.c_str());
  // O_EXCL and O_NOFOLLOW demand a new file, so an existing file or link under this name makes the
  // open fail.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  // close() stands on the left so that it runs even after a failed or short write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// False means no folder could be found and nothing was installed. A later call also returns true
// but keeps the first call's program and path.
bool install_panic_hook(std::string_view program) {
  auto path = panic_record_path(program);
  if (!path) return false;
  static std::once_flag once;
  // Static, because g_installed goes on pointing at it after this function returns.
  static Installed installed;
  std::call_once(once, [&] {
    installed.path = *path;
    installed.program = std::string(program);
    installed.earlier = std::set_terminate(terminate_handler);
    g_installed = &installed;
  });
  return true;
}

// Does not return. The flag is set last, once the message and the place are ready for the handler.
void fatal(std::string_view message, std::source_location where) {
  t_message = std::string(message);
  t_where = where;
  t_pending = true;
  std::terminate();
}

}  // namespace korvane::daemon
