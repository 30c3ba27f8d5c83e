// The daemon's local IPC endpoint: the Unix stream socket "core.sock" in the private folder
// "korvane" of the user's runtime directory. Binding checks both folders (a real directory of the
// user, no permission bit for group or others), never repairs an existing folder, refuses to take
// over a socket a live daemon serves, replaces a stale one and leaves the socket file at exactly
// 0600. Every accepted connection is admitted only when its peer runs under the endpoint's user
// id; a refused peer is closed without a byte. Destroying the endpoint removes the socket file
// only while it is still the file this endpoint bound.
#pragma once

#include <base/result.hpp>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace korvane::local_ipc {

inline constexpr std::string_view kServiceFolder = "korvane";
inline constexpr std::string_view kSocketName = "core.sock";

enum class LocalIpcErrorKind : uint8_t {
  runtime_directory_rejected = 0,
  service_directory_rejected = 1,
  endpoint_already_exists = 2,
  listener_failed = 3,
  peer_rejected = 4,
};

// The endpoint's error; listener_failed keeps the system error that caused it (never shown in the
// text) and, for a bad socket path, the reason.
struct LocalIpcError {
  LocalIpcErrorKind kind;
  std::error_code cause{};
  std::string_view detail{};
  friend bool operator==(const LocalIpcError& a, const LocalIpcError& b) { return a.kind == b.kind; }
};
std::string_view error_text(LocalIpcErrorKind kind);
inline std::string_view error_text(const LocalIpcError& e) { return error_text(e.kind); }

// Which folder check_private_dir tests: it decides the kind a refusal gets.
enum class DirectoryRole : uint8_t { runtime_directory, service_folder };

// Accepts an absolute path (symbolic links not followed) that is a directory owned by `uid` with
// none of the bits 0077 set. A missing path is a refusal; any other failed lstat is listener_failed.
base::Result<void, LocalIpcError> check_private_dir(const std::filesystem::path& path, uid_t uid, DirectoryRole role);

using Socket = asio::local::stream_protocol::socket;

class LocalIpcEndpoint {
 public:
  LocalIpcEndpoint(LocalIpcEndpoint&& other) noexcept;
  LocalIpcEndpoint& operator=(LocalIpcEndpoint&&) = delete;
  LocalIpcEndpoint(const LocalIpcEndpoint&) = delete;
  ~LocalIpcEndpoint();

  const std::filesystem::path& socket_path() const { return path_; }
  uid_t owner() const { return uid_; }

  // The next connection whose peer credentials carry the owner's uid. A refused peer gives
  // peer_rejected (already closed); a failed accept gives listener_failed with its errno.
  asio::awaitable<base::Result<Socket, LocalIpcError>> accept_peer();

 private:
  friend base::Result<LocalIpcEndpoint, LocalIpcError> bind_socket(const asio::any_io_executor&,
                                                                   const std::filesystem::path&, uid_t, bool);
  LocalIpcEndpoint(asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path, dev_t dev, ino_t ino,
                   uid_t uid);

  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uid_t uid_ = 0;
};

// Binds "<runtime_directory>/korvane/core.sock" for `uid` on the executor's reactor. With
// `replace_stale` a socket of the user that nobody listens on (connect gives ECONNREFUSED) is
// removed first; anything else at the path is endpoint_already_exists.
base::Result<LocalIpcEndpoint, LocalIpcError> bind_socket(const asio::any_io_executor& executor,
                                                          const std::filesystem::path& runtime_directory, uid_t uid,
                                                          bool replace_stale);

// The uid of a connected Unix socket's peer, or none when it cannot be read.
std::optional<uid_t> peer_uid(int fd);

// A helper program by name: beside the running executable when it is a regular file there, else
// "$HOME/.local/libexec/korvane/<name>" when HOME is absolute, else none.
std::optional<std::filesystem::path> helper_program_path(std::string_view name);

}  // namespace korvane::local_ipc
