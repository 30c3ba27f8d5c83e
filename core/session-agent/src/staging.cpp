// Staging folders and files.
#include <korvane/session_agent/staging.hpp>

#include <base/fd.hpp>
#include <base/text.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvane::session_agent {
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A folder that is made private when missing, or accepted when it already is.
std::error_code private_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    if (::lstat(path.c_str(), &st) != 0) return last_error();
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::make_error_code(std::errc::permission_denied);
  return {};
}

std::optional<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

struct Staged {
  fs::path path;
  int64_t mtime_ms;
  uint64_t size;
};

// The regular files directly in the folder whose names pass `wanted`.
template <class Wanted>
std::vector<Staged> files_in(const fs::path& folder, Wanted wanted) {
  std::vector<Staged> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!wanted(name)) continue;
    fs::path p = folder / std::string(name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    out.push_back({std::move(p), ms, static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  return out;
}

std::vector<Staged> staged_files(const fs::path& folder) { return files_in(folder, is_staged_name); }

// Deletes `file` when it is a regular file (not a link) lying directly in `folder`.
bool remove_file_in(const fs::path& folder, const fs::path& file) {
  if (!file.is_absolute()) return false;
  auto parent = real_path(file.parent_path());
  auto home = real_path(folder);
  if (!parent || !home || *parent != *home) return false;
  fs::path real = *parent / file.filename();
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(real.c_str()) == 0;
}

}  // namespace

std::optional<std::string> runtime_directory_from_env() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (!v || v[0] != '/' || !base::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

base::Result<fs::path, std::error_code> runtime_subdir(const std::string& runtime_dir, std::string_view name) {
  // A path that is not UTF-8 could only be passed to the daemon in a changed form naming another
  // folder, so it is refused like a folder that cannot be made.
  if (runtime_dir.empty() || runtime_dir[0] != '/' || !base::utf8_valid(runtime_dir) || !base::utf8_valid(name))
    return base::unexpected(std::make_error_code(std::errc::invalid_argument));
  fs::path path = runtime_dir;
  for (const fs::path& step : {fs::path(), fs::path("korvane"), fs::path(std::string(name))}) {
    if (!step.empty()) path /= step;
    if (auto ec = private_folder(path)) return base::unexpected(ec);
  }
  return path;
}

bool is_staged_name(std::string_view name) {
  constexpr std::string_view prefix = "clipboard-", suffix = ".png";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto dash = mid.find('-');
  if (dash == std::string_view::npos) return digits(mid);
  return digits(mid.substr(0, dash)) && digits(mid.substr(dash + 1));
}

base::Result<fs::path, std::error_code> write_clipboard_file(const fs::path& folder, base::ByteView bytes,
                                                              uint64_t number, int64_t now_ms, uint64_t max_bytes) {
  fs::path path;
  int fd = -1;
  for (unsigned k = 0; fd < 0; ++k) {
    std::string name = "clipboard-" + std::to_string(number) + (k ? "-" + std::to_string(k) : "") + ".png";
    path = folder / name;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || k >= 10000)) return base::unexpected(last_error());
  }
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::error_code ec = n < 0 ? last_error() : std::make_error_code(std::errc::no_space_on_device);
      ::close(fd);
      ::unlink(path.c_str());
      return base::unexpected(ec);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    std::error_code ec = last_error();
    ::unlink(path.c_str());
    return base::unexpected(ec);
  }
  prune_staged_images(folder, now_ms, path, max_bytes);
  return path;
}

void prune_staged_images(const fs::path& folder, int64_t now_ms, const fs::path& keep, uint64_t max_bytes) {
  auto files = staged_files(folder);
  std::vector<Staged> kept;
  for (auto& f : files) {
    if (f.path != keep && now_ms - f.mtime_ms > kStagedMaxAgeMs) ::unlink(f.path.c_str());
    else kept.push_back(std::move(f));
  }
  uint64_t total = 0;
  for (const auto& f : kept) total += f.size;
  std::stable_sort(kept.begin(), kept.end(), [](const Staged& a, const Staged& b) { return a.mtime_ms < b.mtime_ms; });
  for (const auto& f : kept) {
    if (total <= max_bytes) break;
    if (f.path == keep) continue;
    if (::unlink(f.path.c_str()) == 0) total -= f.size;
  }
}

bool release_staged_image(const fs::path& folder, std::string_view source_path) {
  fs::path file{std::string(source_path)};
  if (!is_staged_name(file.filename().string())) return false;
  return remove_file_in(folder, file);
}

bool remove_landed_image(const fs::path& folder, std::string_view path) {
  return remove_file_in(folder, fs::path(std::string(path)));
}

void prune_landed_images(const fs::path& folder, size_t keep) {
  auto files = files_in(folder, [](std::string_view name) { return !name.empty() && name[0] != '.'; });
  if (files.size() <= keep) return;
  std::stable_sort(files.begin(), files.end(), [](const Staged& a, const Staged& b) { return a.mtime_ms > b.mtime_ms; });
  for (size_t i = keep; i < files.size(); ++i) ::unlink(files[i].path.c_str());
}

bool has_png_signature(base::ByteView bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}

std::optional<base::Bytes> read_staged_image(const fs::path& folder, const std::string& file) {
  auto real = real_path(file);
  if (!real || !real->has_parent_path() || *real == real->root_path()) return std::nullopt;
  auto home = real_path(folder);
  if (!home || real->parent_path() != *home) return std::nullopt;
  auto text = base::read_file(real->c_str());
  if (!text) return std::nullopt;
  base::Bytes out(text->begin(), text->end());
  if (!has_png_signature(out)) return std::nullopt;
  return out;
}

}  // namespace korvane::session_agent
