#include <korvane/transfer/file_ops.hpp>

#include <base/text.hpp>
#include <crypto/blake3.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::transfer_io {
namespace {

// An open descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

SourceIdentity identity_of(const struct stat& st) {
  return SourceIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size),
                        int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

bool matches(int fd, const SourceIdentity& expected) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && identity_of(st) == expected;
}

// Reads exactly out.size() bytes at offset; false on an error or an early end of file.
bool pread_exact(int fd, uint8_t* out, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool offset_of(uint32_t index, uint32_t chunk_size, uint64_t& offset) {
  offset = uint64_t{index} * chunk_size;  // cannot overflow: both factors fit in 32 bits
  return offset <= static_cast<uint64_t>(INT64_MAX);
}

// Reads one chunk from an open descriptor.
base::Result<base::Bytes, IoKind> read_at(int fd, uint32_t index, uint32_t chunk_size, uint64_t length) {
  uint64_t offset;
  if (!offset_of(index, chunk_size, offset) || length > static_cast<uint64_t>(INT64_MAX) - offset)
    return base::unexpected(IoKind::OutOfRange);
  base::Bytes out(length);
  if (!pread_exact(fd, out.data(), out.size(), offset)) return base::unexpected(IoKind::OutOfRange);
  return out;
}

// A partial file this process made: a regular file of our user with one link and mode 0600.
bool is_our_partial(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

// Opens the partial file for writing: created exclusively with mode 0600, or an existing one
// reused only when it is our own. A link, a fifo or anything else planted at the name is refused.
int open_partial_for_write(const std::string& path) {
  constexpr int kBase = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = open_retry(path.c_str(), kBase | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    // The creation mask may have narrowed the mode; the reuse rule needs exactly 0600.
    if (::fchmod(fd, 0600) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = open_retry(path.c_str(), kBase);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !is_our_partial(st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Creates the folders above path (mode 0777 less the creation mask), as `mkdir -p` does.
bool make_parents(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return true;
  std::string dir = path.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) continue;
    return false;
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sync_data(int fd) {
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Splits a file name into stem and extension at its last dot, unless that dot is the first
// character or the name is "..".
void split_name(const std::string& name, std::string& stem, std::string& ext, bool& has_ext) {
  size_t dot = name.rfind('.');
  has_ext = dot != std::string::npos && dot != 0 && name != "..";
  stem = has_ext ? name.substr(0, dot) : name;
  ext = has_ext ? name.substr(dot + 1) : std::string();
  if (stem.empty() || !base::utf8_valid(stem)) stem = "file";
}

// Moves from to to without replacing anything at to. Returns 0, or the errno of the failure
// (EEXIST when the name is taken).
int move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // The file system refuses the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

bool invisible(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xAD: case 0x61C: case 0x180E: case 0x200B: case 0x200E: case 0x200F: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F);
}

}  // namespace

std::string_view kind_text(IoKind k) {
  switch (k) {
    case IoKind::Unprepared: return "file could not be opened or prepared";
    case IoKind::WriteFailed: return "writing or syncing the file failed";
    case IoKind::Mismatch: return "chunk does not match its hash";
    case IoKind::OutOfRange: return "seeking or reading failed or lies outside the file";
    case IoKind::Done: return "done";
    case IoKind::SourceChanged: return "source file is not the offered one";
  }
  return "unknown file operation result";
}

std::string_view error_text(LandError e) {
  switch (e) {
    case LandError::Unprepared: return "partial file could not be prepared for landing";
    case LandError::NoFreeName: return "no free name for the received file";
    case LandError::MoveFailed: return "moving the received file failed";
    case LandError::NotRecorded: return "the received file's name could not be recorded";
  }
  return "landing failed";
}

uint32_t current_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return mask & 0777;
  }
  return 022;
}

base::Result<SourceIdentity, IoKind> source_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::unexpected(IoKind::Unprepared);
  return identity_of(st);
}

std::optional<uint32_t> chunk_count(uint64_t size, uint32_t chunk_size) {
  if (chunk_size == 0) return std::nullopt;
  uint64_t n = size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

uint64_t chunk_length(uint64_t size, uint32_t chunk_size, uint32_t index) {
  uint64_t start = uint64_t{index} * chunk_size;
  if (start >= size) return 0;
  return std::min<uint64_t>(chunk_size, size - start);
}

namespace {

// What `read` reads from the file opened afresh, which must match the identity (when one is
// given) before and after reading.
template <class T, class Read>
base::Result<T, IoKind> read_checked(const std::string& path, const std::optional<SourceIdentity>& identity,
                                     Read read) {
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return base::unexpected(IoKind::Unprepared);
  if (identity && !matches(fd.get(), *identity)) return base::unexpected(IoKind::SourceChanged);
  base::Result<T, IoKind> got = read(fd.get());
  // A file written to while it was read has a new modification time: none of its bytes leave.
  if (got && identity && !matches(fd.get(), *identity)) return base::unexpected(IoKind::SourceChanged);
  return got;
}

}  // namespace

base::Result<base::Bytes, IoKind> read_task(const std::string& path, uint32_t index, uint32_t chunk_size,
                                            uint64_t length, const std::optional<SourceIdentity>& identity) {
  return read_checked<base::Bytes>(path, identity, [&](int fd) { return read_at(fd, index, chunk_size, length); });
}

base::Result<std::vector<base::Bytes>, IoKind> read_frames(const std::string& path, uint32_t index,
                                                           uint32_t chunk_size, uint64_t length,
                                                           const std::optional<SourceIdentity>& identity) {
  return read_checked<std::vector<base::Bytes>>(
      path, identity, [&](int fd) -> base::Result<std::vector<base::Bytes>, IoKind> {
        uint64_t offset;
        if (!offset_of(index, chunk_size, offset) || length > static_cast<uint64_t>(INT64_MAX) - offset)
          return base::unexpected(IoKind::OutOfRange);
        std::vector<base::Bytes> frames;
        frames.reserve(static_cast<size_t>(std::max<uint64_t>(1, (length + kFrameBytes - 1) / kFrameBytes)));
        uint64_t done = 0;
        do {
          base::Bytes frame(static_cast<size_t>(std::min<uint64_t>(kFrameBytes, length - done)));
          if (!pread_exact(fd, frame.data(), frame.size(), offset + done)) return base::unexpected(IoKind::OutOfRange);
          done += frame.size();
          frames.push_back(std::move(frame));
        } while (done < length);
        return frames;
      });
}

base::Result<std::vector<ChunkHash>, IoKind> hash_chunks(const std::string& path, uint32_t chunk_size,
                                                         uint64_t size,
                                                         const std::optional<SourceIdentity>& identity) {
  auto count = chunk_count(size, chunk_size);
  if (!count) return base::unexpected(IoKind::OutOfRange);
  std::vector<ChunkHash> out;
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto bytes = read_task(path, i, chunk_size, chunk_length(size, chunk_size, i), identity);
    if (!bytes) return base::unexpected(bytes.error());
    out.push_back(crypto::blake3(*bytes));
  }
  // The last look also covers an empty file, whose chunks are never opened.
  if (identity) {
    auto now = source_identity(path);
    if (!now || *now != *identity) return base::unexpected(IoKind::SourceChanged);
  }
  return out;
}

IoKind write_frame(const std::string& partial_path, uint32_t chunk_index, uint32_t chunk_size, uint32_t frame_index,
                   uint64_t file_size, base::ByteView frame, FrameSync sync) {
  // The frame's place is checked first, so a frame outside the file leaves nothing behind.
  uint64_t offset = uint64_t{chunk_index} * chunk_size;
  uint64_t within = uint64_t{frame_index} * kFrameBytes;
  if (offset > UINT64_MAX - within) return IoKind::OutOfRange;
  offset += within;
  if (offset > file_size || frame.size() > file_size - offset || file_size > static_cast<uint64_t>(INT64_MAX))
    return IoKind::OutOfRange;
  int opened = open_partial_for_write(partial_path);
  // The first frame of a transfer may find its folder missing: create it, then try once more.
  if (opened < 0 && errno == ENOENT) {
    if (!make_parents(partial_path)) return IoKind::Unprepared;
    opened = open_partial_for_write(partial_path);
  }
  Fd fd(opened);
  if (!fd.ok()) return IoKind::Unprepared;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return IoKind::Unprepared;
  if (static_cast<uint64_t>(st.st_size) != file_size) {
    int rc;
    do rc = ::ftruncate(fd.get(), static_cast<off_t>(file_size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return IoKind::Unprepared;
  }
  const uint8_t* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd.get(), p, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return IoKind::WriteFailed;
    p += n;
    left -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  if (sync == FrameSync::EachFrame && !sync_data(fd.get())) return IoKind::WriteFailed;
  return IoKind::Done;
}

IoKind verify_chunk(const std::string& partial_path, uint32_t chunk_index, uint32_t chunk_size, uint64_t length,
                    const ChunkHash& expected) {
  Fd fd(open_retry(partial_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return IoKind::Unprepared;
  uint64_t offset;
  if (!offset_of(chunk_index, chunk_size, offset) || length > static_cast<uint64_t>(INT64_MAX) - offset)
    return IoKind::OutOfRange;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < offset + length) return IoKind::OutOfRange;
  crypto::Blake3 hasher;
  // Read, not mapped: a mapping would stop the whole process with SIGBUS if another process
  // shortened the file while the chunk is hashed. The pieces fit the processor's second-level
  // cache, so hashing reads what the copy has just written. The buffer starts on a page boundary:
  // chunks start on page boundaries in the file, and the kernel's copy into a buffer a few bytes
  // past a page boundary (where plain new[] may put it) runs several times slower, its stores
  // overlapping the next loads in the low address bits.
  constexpr size_t kPiece = 256 * 1024;
  constexpr std::align_val_t kPageAlign{4096};
  struct PageAlignedDelete {
    void operator()(uint8_t* p) const { ::operator delete[](p, kPageAlign); }
  };
  std::unique_ptr<uint8_t[], PageAlignedDelete> buffer(new (kPageAlign) uint8_t[kPiece]);
  for (uint64_t done = 0; done < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
    if (!pread_exact(fd.get(), buffer.get(), n, offset + done)) return IoKind::OutOfRange;
    hasher.update(base::ByteView(buffer.get(), n));
    done += n;
  }
  return hasher.finalize() == expected ? IoKind::Done : IoKind::Mismatch;
}

IoKind sync_file(const std::string& partial_path) {
  Fd fd(open_retry(partial_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return IoKind::Unprepared;
  return sync_data(fd.get()) ? IoKind::Done : IoKind::WriteFailed;
}

base::Result<std::string, LandError> land_file(const std::string& partial_path, const std::string& final_path,
                                               const BeforeLanding& before) {
  {
    Fd fd(open_retry(partial_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    // A retry after a failed move finds the mode already widened, so only the owner, the kind
    // and the single link are checked here.
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1)
      return base::unexpected(LandError::Unprepared);
    if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) return base::unexpected(LandError::Unprepared);
  }
  size_t slash = final_path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  // 0 moved, EEXIST taken (the next name is tried), anything else a failure.
  auto move_to = [&](const std::string& to) -> int {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (before && !before(to)) return -1;
    return move_no_replace(partial_path, to);
  };
  auto failure = [](int err) { return base::unexpected(err < 0 ? LandError::NotRecorded : LandError::MoveFailed); };
  // "." and ".." name folders that always exist: they count as taken.
  if (!name.empty() && name != "." && name != "..") {
    int err = move_to(final_path);
    if (err == 0) return final_path;
    if (err != EEXIST) return failure(err);
  }
  std::string stem, ext;
  bool has_ext;
  split_name(name, stem, ext, has_ext);
  for (int n = kFirstFreeNameNumber; n <= kLastFreeNameNumber; ++n) {
    std::string candidate = dir + stem + " (" + std::to_string(n) + (has_ext ? ")." + ext : ")");
    int err = move_to(candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return failure(err);
  }
  return base::unexpected(LandError::NoFreeName);
}

base::Result<void, std::string> remove_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return base::unexpected(std::string("file name contained an unexpected NUL byte"));
  if (::unlink(path.c_str()) != 0) return base::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::string display_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    char32_t c;
    size_t n = base::utf8_decode_lossy(name, pos, c);
    if (invisible(c))
      out += '_';
    else
      base::utf8_append(out, c);
    pos += n;
  }
  if (out.size() <= kDisplayNameMaxBytes) return out;
  std::string ext;
  if (size_t dot = out.rfind('.'); dot != std::string::npos && out.size() - dot <= kKeptExtensionMaxBytes)
    ext = out.substr(dot);
  size_t keep = kDisplayNameMaxBytes - ext.size();
  // Back off to the start of a character (continuation bytes are 10xxxxxx).
  while (keep > 0 && (static_cast<uint8_t>(out[keep]) & 0xC0) == 0x80) --keep;
  out.resize(keep);
  return out + ext;
}

bool is_png(const std::string& path) {
  static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  uint8_t head[8];
  return fd.ok() && pread_exact(fd.get(), head, sizeof head, 0) && std::memcmp(head, kSignature, 8) == 0;
}

}  // namespace korvane::transfer_io
