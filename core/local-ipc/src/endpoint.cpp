/*
 * Creates a listening Unix socket for one user and admits that user's processes as peers.
 * bind_socket checks the directories from the outside in, clears away a stale socket, binds, and
 * returns an endpoint that remembers the socket file's device and inode. accept_peer compares each
 * peer's user id with the one given at binding. The destructor uses the remembered identity to
 * remove the file only while it is still the one that was bound. The lookup of helper programs
 * stands apart and shares no state with this.
 */
#include <korvane/local_ipc/endpoint.hpp>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::local_ipc {
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;

namespace {

// Takes an errno value, which the caller must read before another call, such as close, can change
// it.
LocalIpcError failed(int err, std::string_view detail = {}) {
  return LocalIpcError{LocalIpcErrorKind::listener_failed, std::error_code(err, std::generic_category()), detail};
}

LocalIpcErrorKind rejected(DirectoryRole role) {
  return role == DirectoryRole::runtime_directory ? LocalIpcErrorKind::runtime_directory_rejected
                                                  : LocalIpcErrorKind::service_directory_rejected;
}

// True when the socket at `path` has a listener: a probe connects without writing anything.
// False only for ECONNREFUSED; every other outcome counts as taken.
bool someone_listens(const fs::path& path, bool& refused) {
  refused = false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a probe nothing is known, so the path counts as taken and `refused` stays false;
  // bind_socket then leaves the file alone.
  if (fd < 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return true;
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  int r;
  do r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  while (r != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (r == 0) return true;
  // If the file vanished before the probe, connect gives ENOENT: not refused, so the answer is
  // "taken" and bind_socket reports that the endpoint exists.
  refused = err == ECONNREFUSED;
  return !refused;
}

}  // namespace

std::string_view error_text(LocalIpcErrorKind kind) {
  switch (kind) {
    case LocalIpcErrorKind::runtime_directory_rejected: return "local IPC runtime directory rejected";
    case LocalIpcErrorKind::service_directory_rejected: return "local IPC service directory rejected";
    case LocalIpcErrorKind::endpoint_already_exists: return "local IPC endpoint already exists";
    case LocalIpcErrorKind::listener_failed: return "local IPC listener failed";
    case LocalIpcErrorKind::peer_rejected: return "local IPC peer rejected";
  }
  return "local IPC listener failed";
}

base::Result<void, LocalIpcError> check_private_dir(const fs::path& path, uid_t uid, DirectoryRole role) {
  const std::string& p = path.native();
  if (p.empty() || p[0] != '/') return base::unexpected(LocalIpcError{rejected(role)});
  struct stat st{};
  // lstat does not follow a link in the last component, so a symbolic link is refused even when it
  // points to a private directory.
  if (::lstat(p.c_str(), &st) != 0) {
    // A missing directory is a rejection; other failures keep their errno and come back as
    // listener_failed.
    if (errno == ENOENT) return base::unexpected(LocalIpcError{rejected(role)});
    return base::unexpected(failed(errno));
  }
  // The mask 077 covers the bits of group and others: 0700 passes, while 0750 leaves 050 and is
  // rejected. The owner's own bits are not checked.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != uid)
    return base::unexpected(LocalIpcError{rejected(role)});
  return {};
}

LocalIpcEndpoint::LocalIpcEndpoint(stream::acceptor acceptor, fs::path path, dev_t dev, ino_t ino, uid_t uid)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), dev_(dev), ino_(ino), uid_(uid) {}

LocalIpcEndpoint::LocalIpcEndpoint(LocalIpcEndpoint&& o) noexcept
    : acceptor_(std::move(o.acceptor_)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_), uid_(o.uid_) {
  // Moving from an optional leaves it holding a moved-from value, so it must be emptied: the
  // destructor takes an empty one as owning nothing and would otherwise unlink the file that now
  // belongs to the new object.
  o.acceptor_.reset();
  o.path_.clear();
}

LocalIpcEndpoint::~LocalIpcEndpoint() {
  if (!acceptor_) return;
  std::error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
  struct stat st{};
  // By now another process may have put its own file at this path, so type, device and inode must
  // all match those recorded at binding.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    (void)::unlink(path_.c_str());
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // A length other than expected counts as no answer, which accept_peer treats as a rejected peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return cred.uid;
}

asio::awaitable<base::Result<Socket, LocalIpcError>> LocalIpcEndpoint::accept_peer() {
  std::error_code ec;
  Socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::unexpected(failed(ec.value()));
  auto uid = peer_uid(socket.native_handle());
  // Only this connection is closed; the acceptor stays open, so the caller can go on accepting
  // after peer_rejected.
  if (!uid || *uid != uid_) {
    std::error_code ignored;
    socket.close(ignored);
    co_return base::unexpected(LocalIpcError{LocalIpcErrorKind::peer_rejected});
  }
  co_return std::move(socket);
}

base::Result<LocalIpcEndpoint, LocalIpcError> bind_socket(const asio::any_io_executor& executor,
                                                          const fs::path& runtime_directory, uid_t uid,
                                                          bool replace_stale) {
  // 1. The runtime directory.
  if (auto r = check_private_dir(runtime_directory, uid, DirectoryRole::runtime_directory); !r)
    return base::unexpected(r.error());
  // 2. The service folder: created when missing, never repaired.
  fs::path folder = runtime_directory / kServiceFolder;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Only a missing folder is created. The umask can take bits away from 0700 but not add any,
    // and the check below runs for new and old folders alike.
    if (errno != ENOENT) return base::unexpected(failed(errno));
    if (::mkdir(folder.c_str(), 0700) != 0) return base::unexpected(failed(errno));
  }
  if (auto r = check_private_dir(folder, uid, DirectoryRole::service_folder); !r) return base::unexpected(r.error());
  // 3-4. An existing socket file: only a stale socket of the user is replaced.
  fs::path path = folder / kSocketName;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!replace_stale || !S_ISSOCK(st.st_mode) || st.st_uid != uid)
      return base::unexpected(LocalIpcError{LocalIpcErrorKind::endpoint_already_exists});
    bool refused = false;
    // The file is removed only after a refused connection; any doubt leaves it in place and ends
    // here.
    if (someone_listens(path, refused) || !refused)
      return base::unexpected(LocalIpcError{LocalIpcErrorKind::endpoint_already_exists});
    // ENOENT is accepted: the file is gone already, which is what the step is for.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::unexpected(failed(errno));
  } else if (errno != ENOENT) {
    return base::unexpected(failed(errno));
  }
  // 5. The address.
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return base::unexpected(failed(EINVAL, "paths must not contain interior null bytes"));
  if (p.size() > sizeof(sockaddr_un::sun_path) - 1)
    return base::unexpected(failed(ENAMETOOLONG, "path must be shorter than SUN_LEN"));
  // 6. Socket, bind, listen.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::unexpected(failed(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  // Until the acceptor has taken over the descriptor, each failure path must close it by hand.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::unexpected(failed(err));
  }
  stream::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::unexpected(failed(ec.value()));
  }
  // 7-8. Exactly 0600, then checked again.
  if (::chmod(p.c_str(), 0600) != 0) return base::unexpected(failed(errno));
  if (::lstat(p.c_str(), &st) != 0) return base::unexpected(failed(errno));
  // File type, all nine permission bits and the owner must match exactly; 0660 would be rejected.
  // The same `st` supplies the device and inode that the endpoint keeps for its destructor.
  if ((st.st_mode & (S_IFMT | 0777)) != (S_IFSOCK | 0600) || st.st_uid != uid)
    return base::unexpected(LocalIpcError{LocalIpcErrorKind::service_directory_rejected});
  return LocalIpcEndpoint(std::move(acceptor), std::move(path), st.st_dev, st.st_ino, uid);
}

std::optional<fs::path> helper_program_path(std::string_view name) {
  const char* home = std::getenv("HOME");
  std::error_code ec;
  // On Linux this link names the running program. If it cannot be read, the search goes on with
  // HOME.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) {
    fs::path beside = self.parent_path() / name;
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  // An empty HOME has the ending zero as its first character and so counts as not absolute.
  if (home && home[0] == '/') return fs::path(home) / ".local/libexec/korvane" / name;
  return std::nullopt;
}

}  // namespace korvane::local_ipc
