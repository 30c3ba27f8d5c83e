#include <korvane/coding-tools/facts.hpp>

#include <korvane/coding-tools/text.hpp>

#include <base/text.hpp>

#include <base/fd.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvane::coding {

namespace fs = std::filesystem;

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> tool_facts_path(const EnvLookup& env) {
  auto state = env("XDG_STATE_HOME");
  if (state && !state->empty()) return fs::path(*state) / "korvane" / "tool-facts.json";
  auto home = env("HOME");
  if (home) return fs::path(*home) / ".local" / "state" / "korvane" / "tool-facts.json";
  return std::nullopt;
}

std::optional<std::string> tool_fingerprint(const fs::path& tool) {
  char* real = ::realpath(tool.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string canonical = real;
  std::free(real);
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  uint64_t ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return base::utf8_lossy(canonical) + "|" + std::to_string(st.st_size) + "|" + std::to_string(ms);
}

std::optional<Version> parse_version(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto is_run = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    while (i < text.size() && !is_run(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && is_run(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    i = j;
    std::vector<std::string_view> parts;
    size_t p = 0;
    while (p <= run.size()) {
      size_t dot = run.find('.', p);
      if (dot == std::string_view::npos) dot = run.size();
      if (dot > p) parts.push_back(run.substr(p, dot - p));
      p = dot + 1;
    }
    if (parts.size() < 3) continue;
    uint64_t n[3];
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      auto r = std::from_chars(parts[k].data(), parts[k].data() + parts[k].size(), n[k]);
      ok = r.ec == std::errc() && r.ptr == parts[k].data() + parts[k].size();
    }
    if (ok) return Version{n[0], n[1], n[2]};
  }
  return std::nullopt;
}

namespace {

bool flag_char(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string_view rtrim_space(std::string_view s) {
  std::string t = trim_unicode_space(s, false, true);
  return s.substr(0, t.size());
}

}  // namespace

std::vector<std::string> help_flags(std::string_view help_raw) {
  std::string help = base::utf8_lossy(help_raw);
  std::vector<std::string> out;
  std::string piece;
  auto finish = [&] {
    if (piece.size() > 2 && piece.starts_with("--")) {
      size_t end = piece.size();
      while (end > 0 && !flag_char(piece[end - 1])) --end;
      std::string cand = piece.substr(0, end);
      if (cand.size() >= 2 && std::all_of(cand.begin() + 2, cand.end(), flag_char)) out.push_back(cand);
    }
    piece.clear();
  };
  for_each_char(help, [&](char32_t c, size_t off, size_t n) {
    if (is_unicode_space(c) || c == '(' || c == ',' || c == '<' || c == '=' || c == '[' || c == ']') finish();
    else piece.append(help, off, n);
  });
  finish();
  return out;
}

std::vector<std::string> help_subcommands(std::string_view help_raw) {
  std::string help = base::utf8_lossy(help_raw);
  std::vector<std::string> names;
  bool in_section = false;
  size_t pos = 0;
  while (pos <= help.size()) {
    size_t nl = help.find('\n', pos);
    if (nl == std::string::npos) nl = help.size();
    std::string_view line = std::string_view(help).substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool is_header = rtrim_space(line) == "Commands:";
    if (!in_section) {
      if (is_header) in_section = true;
      if (nl == help.size()) break;
      continue;
    }
    if (is_header) {
      if (nl == help.size()) break;
      continue;
    }
    if (line.empty() || line[0] != ' ') {
      if (trim_unicode_space(line, true, true).empty()) {
        if (nl == help.size()) break;
        continue;
      }
      break;
    }
    if (line.size() >= 3 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ') {
      std::string_view r = line.substr(2);
      size_t a = r.find("[aliases: ");
      if (a != std::string_view::npos) {
        std::string_view rest = r.substr(a + 10);
        while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
        size_t p = 0;
        while (p <= rest.size()) {
          size_t sep = rest.find(", ", p);
          if (sep == std::string_view::npos) sep = rest.size();
          std::string_view alias = rest.substr(p, sep - p);
          if (!alias.empty() && alias.find(' ') == std::string_view::npos) names.emplace_back(alias);
          p = sep + 2;
        }
      }
      std::string word;
      for_each_char(r, [&, stop = false](char32_t c, size_t off, size_t n) mutable {
        if (stop) return;
        if (is_unicode_space(c)) {
          stop = true;
          return;
        }
        word.append(r.substr(off, n));
      });
      size_t p = 0;
      while (p <= word.size()) {
        size_t bar = word.find('|', p);
        if (bar == std::string::npos) bar = word.size();
        std::string name = word.substr(p, bar - p);
        bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        });
        if (ok) names.push_back(name);
        p = bar + 1;
      }
    }
    if (nl == help.size()) break;
  }
  sort_unique(names);
  return names;
}

ToolFacts parse_help_text(std::string_view version_text, std::string_view help_text) {
  ToolFacts f;
  f.version = parse_version(version_text);
  f.flags = help_flags(help_text);
  sort_unique(f.flags);
  f.subcommands = help_subcommands(help_text);
  return f;
}

namespace {

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void put_string_list(std::string& out, const std::vector<std::string>& list, int level) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    indent(out, level + 1);
    append_json_string(out, list[i]);
  }
  indent(out, level);
  out.push_back(']');
}

void put_facts(std::string& out, const ToolFacts& f, int level) {
  out.push_back('{');
  indent(out, level + 1);
  out += "\"version\": ";
  if (f.version) {
    out.push_back('{');
    indent(out, level + 2);
    out += "\"major\": ";
    append_json_unsigned(out, f.version->major);
    out.push_back(',');
    indent(out, level + 2);
    out += "\"minor\": ";
    append_json_unsigned(out, f.version->minor);
    out.push_back(',');
    indent(out, level + 2);
    out += "\"patch\": ";
    append_json_unsigned(out, f.version->patch);
    indent(out, level + 1);
    out.push_back('}');
  } else {
    out += "null";
  }
  out.push_back(',');
  indent(out, level + 1);
  out += "\"flags\": ";
  put_string_list(out, f.flags, level + 1);
  out.push_back(',');
  indent(out, level + 1);
  out += "\"subcommands\": ";
  put_string_list(out, f.subcommands, level + 1);
  out.push_back(',');
  indent(out, level + 1);
  out += f.args_refused ? "\"args_refused\": true," : "\"args_refused\": false,";
  indent(out, level + 1);
  out += f.hooks_silent ? "\"hooks_silent\": true" : "\"hooks_silent\": false";
  indent(out, level);
  out.push_back('}');
}

std::optional<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& s : v) {
    if (!s.is_string()) return std::nullopt;
    out.push_back(s.get<std::string>());
  }
  return out;
}

std::optional<ToolFacts> read_facts(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ToolFacts f;
  auto ver = v.find("version");
  if (ver != v.end() && !ver->is_null()) {
    if (!ver->is_object()) return std::nullopt;
    auto get = [&](const char* k) -> std::optional<uint64_t> {
      auto it = ver->find(k);
      return it == ver->end() ? std::nullopt : json_unsigned(*it);
    };
    auto a = get("major"), b = get("minor"), c = get("patch");
    if (!a || !b || !c) return std::nullopt;
    f.version = Version{*a, *b, *c};
  }
  auto flags = v.find("flags");
  auto refused = v.find("args_refused");
  auto silent = v.find("hooks_silent");
  if (flags == v.end() || refused == v.end() || silent == v.end()) return std::nullopt;
  auto fl = read_string_list(*flags);
  auto r = json_bool(*refused), s = json_bool(*silent);
  if (!fl || !r || !s) return std::nullopt;
  f.flags = std::move(*fl);
  auto subs = v.find("subcommands");
  if (subs != v.end()) {
    auto sl = read_string_list(*subs);
    if (!sl) return std::nullopt;
    f.subcommands = std::move(*sl);
  }
  f.args_refused = *r;
  f.hooks_silent = *s;
  return f;
}

}  // namespace

std::string encode_facts_cache(const FactsCache& cache) {
  std::string out = "{\n  \"entries\": ";
  if (cache.entries.empty()) {
    out += "{}";
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, facts] : cache.entries) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, 2);
      append_json_string(out, key);
      out += ": ";
      put_facts(out, facts, 2);
    }
    indent(out, 1);
    out.push_back('}');
  }
  out += "\n}";
  return out;
}

std::optional<FactsCache> parse_facts_cache(std::string_view text) {
  auto v = parse_strict_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto entries = v->find("entries");
  if (entries == v->end() || !entries->is_object()) return std::nullopt;
  FactsCache cache;
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    auto f = read_facts(it.value());
    if (!f) return std::nullopt;
    cache.entries.emplace(it.key(), std::move(*f));
  }
  return cache;
}

void insert_facts(FactsCache& cache, const std::string& key, const ToolFacts& facts) {
  cache.entries[key] = facts;
  // The entry just stored is kept: evicting it would make every start of that tool probe again.
  while (cache.entries.size() > kMaxFactsEntries) {
    auto victim = cache.entries.begin();
    if (victim->first == key) ++victim;
    cache.entries.erase(victim);
  }
}

std::optional<ToolFacts> load_tool_facts(const fs::path& tool, const EnvLookup& env) {
  auto key = tool_fingerprint(tool);
  auto path = tool_facts_path(env);
  if (!key || !path) return std::nullopt;
  auto text = base::read_file(path->c_str());
  if (!text) return std::nullopt;
  auto cache = parse_facts_cache(*text);
  if (!cache) return std::nullopt;
  auto it = cache->entries.find(*key);
  if (it == cache->entries.end()) return std::nullopt;
  return it->second;
}

void update_facts_cache(const fs::path& tool, const ToolFacts& facts, const EnvLookup& env) {
  auto key = tool_fingerprint(tool);
  auto path = tool_facts_path(env);
  if (!key || !path) return;
  FactsCache cache;
  if (auto text = base::read_file(path->c_str()))
    if (auto parsed = parse_facts_cache(*text)) cache = std::move(*parsed);
  insert_facts(cache, *key, facts);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  fs::path tmp = path->parent_path() / (".tool-facts." + std::to_string(::getpid()));
  std::string text = encode_facts_cache(cache);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok) (void)::rename(tmp.c_str(), path->c_str());
  (void)::unlink(tmp.c_str());
}

namespace {

struct ProbeRead {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> text;
};

}  // namespace

std::optional<std::string> probe_tool(const fs::path& tool, const char* arg, int deadline_ms) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KORVANE_WRAPPED=", 16) != 0) env_store.emplace_back(*e);
  env_store.emplace_back("KORVANE_WRAPPED=1");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = tool.string();
  std::string a = arg;
  char* argv[] = {path.data(), a.data(), nullptr};

  pid_t pid = -1;
  int out_fd = -1;
  for (int attempt = 0;; ++attempt) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc == 0) {
      out_fd = pipefd[0];
      break;
    }
    ::close(pipefd[0]);
    if (rc != ETXTBSY) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (attempt == 4) return std::nullopt;
  }

  auto st = std::make_shared<ProbeRead>();
  std::thread([st, out_fd] {
    std::string text;
    char buf[16384];
    bool failed = false;
    while (text.size() < 262144) {
      ssize_t n = ::read(out_fd, buf, std::min(sizeof buf, 262144 - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out_fd);
    std::lock_guard lock(st->mu);
    if (!failed && base::utf8_valid(text)) st->text = std::move(text);
    st->done = true;
    st->cv.notify_all();
  }).detach();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::unique_lock lock(st->mu);
  // A grandchild can keep the pipe open after the tool exited; the deadline bounds that too.
  if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return st->text;
}

std::optional<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace korvane::coding
