/*
 * Turns a session's Meta into a JSON object and back, and keeps such objects as files in a
 * directory. Writing goes from encode_meta through a temporary file to a rename. Reading goes from
 * a directory scan through parse_meta to meta_from_json, which takes an object or a ten-element
 * array and hands either to the same field reader. The array form depends on a fixed field order,
 * shared by kKeys and the indexes in read_fields.
 */
#include <korvane/coding-tools/record.hpp>

#include <base/fd.hpp>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace korvane::coding {

std::string encode_meta(const Meta& m) {
  std::string out;
  out.reserve(128);
  out += "{\"version\":";
  append_json_unsigned(out, m.version);
  out += ",\"session\":";
  append_json_string(out, m.session);
  out += ",\"tool\":";
  append_json_string(out, m.tool);
  out += ",\"tool_name\":";
  append_json_string(out, m.tool_name);
  out += ",\"tool_version\":";
  if (m.tool_version) append_json_string(out, *m.tool_version);
  else out += "null";
  out += ",\"folder\":";
  append_json_string(out, m.folder);
  out += ",\"started_at_ms\":";
  append_json_unsigned(out, m.started_at_ms);
  out += ",\"cols\":";
  append_json_unsigned(out, m.cols);
  out += ",\"rows\":";
  append_json_unsigned(out, m.rows);
  out += ",\"alerts\":";
  out += m.alerts == Alerts::full ? "\"full\"" : "\"limited\"";
  out += '}';
  return out;
}

namespace {

// Accepts a string or an object whose single key has a null value, so "full" and {"full":null}
// both give Alerts::full. Another name in either form gives limited; another shape gives nullopt
// and so rejects the record.
std::optional<Alerts> read_alerts(const Json& v) {
  if (const std::string* s = json_string_ptr(v)) return *s == "full" ? Alerts::full : Alerts::limited;
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return v.begin().key() == "full" ? Alerts::full : Alerts::limited;
  return std::nullopt;
}

// Reads the ten fields from their values; tool_version may be null (absent) or missing (nullptr).
std::optional<Meta> read_fields(const std::array<const Json*, 10>& f) {
  // Index 4 is tool_version, the one optional field. Checking the other nine here is what allows
  // the plain dereferences below.
  for (size_t i = 0; i < 10; ++i)
    if (i != 4 && !f[i]) return std::nullopt;
  Meta m;
  // The maxima passed for version, cols and rows match the types they are cast to further down, so
  // those casts lose nothing.
  auto version = json_unsigned(*f[0], UINT32_MAX);
  auto started = json_unsigned(*f[6]);
  auto cols = json_unsigned(*f[7], UINT16_MAX);
  auto rows = json_unsigned(*f[8], UINT16_MAX);
  auto alerts = read_alerts(*f[9]);
  const std::string* session = json_string_ptr(*f[1]);
  const std::string* tool = json_string_ptr(*f[2]);
  const std::string* tool_name = json_string_ptr(*f[3]);
  const std::string* folder = json_string_ptr(*f[5]);
  if (!version || !started || !cols || !rows || !alerts || !session || !tool || !tool_name || !folder)
    return std::nullopt;
  // Missing and null both leave tool_version unset, but a value of another type rejects the whole
  // record.
  if (f[4] && !f[4]->is_null()) {
    const std::string* tv = json_string_ptr(*f[4]);
    if (!tv) return std::nullopt;
    m.tool_version = *tv;
  }
  m.version = static_cast<uint32_t>(*version);
  m.session = *session;
  m.tool = *tool;
  m.tool_name = *tool_name;
  m.folder = *folder;
  m.started_at_ms = *started;
  m.cols = static_cast<uint16_t>(*cols);
  m.rows = static_cast<uint16_t>(*rows);
  m.alerts = *alerts;
  return m;
}

// The position of each name is the index that read_fields uses and the element of the array form,
// so reordering this list breaks both.
constexpr std::array<const char*, 10> kKeys = {"version", "session",       "tool", "tool_name", "tool_version",
                                               "folder",  "started_at_ms", "cols", "rows",      "alerts"};

}  // namespace

std::optional<Meta> meta_from_json(const Json& v) {
  std::array<const Json*, 10> f{};
  if (v.is_object()) {
    for (size_t i = 0; i < 10; ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end()) f[i] = &*it;
    }
    return read_fields(f);
  }
  if (v.is_array() && v.size() == 10) {
    for (size_t i = 0; i < 10; ++i) f[i] = &v[i];
    return read_fields(f);
  }
  return std::nullopt;
}

std::optional<Meta> parse_meta(std::string_view text) {
  auto v = parse_strict_json(text);
  if (!v) return std::nullopt;
  return meta_from_json(*v);
}

void write_session_record(const Meta& meta, const std::filesystem::path& record_path) {
  std::string text = encode_meta(meta);
  std::filesystem::path tmp = record_path;
  tmp.replace_extension("tmp");
  // The text goes to a sibling file that is then renamed over the record, so a reader of
  // record_path finds the old record or the complete new one, not a half-written one. Failures are
  // silent and leave the old record in place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return;
  (void)::rename(tmp.c_str(), record_path.c_str());
}

// Records are small; a huge file is not one.
constexpr size_t kMaxRecordBytes = 1u << 20;

std::vector<Meta> live_session_records(const std::filesystem::path& dir) {
  std::vector<Meta> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    size_t dot = name.rfind('.');
    // The dot == 0 test drops a file named just ".json", which has no base name. For "a.b.json"
    // the last dot counts and the base is "a.b".
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string base = dir / name.substr(0, dot);
    struct stat st;
    // A record counts as live when a .sock file with the same base name exists; nothing connects
    // to it.
    if (::stat((base + ".sock").c_str(), &st) != 0) continue;
    auto text = base::read_file((base + ".json").c_str(), kMaxRecordBytes);
    if (!text) continue;
    if (auto m = parse_meta(*text)) out.push_back(std::move(*m));
  }
  ::closedir(d);
  return out;
}

}  // namespace korvane::coding
