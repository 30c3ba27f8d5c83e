/*
 * Looks for a regular file of the given name beside the running executable, and otherwise builds a
 * path under HOME, provided HOME is absolute.
 */
#include <korvane/local_ipc/helper_path.hpp>

#include <cstdlib>
#include <system_error>

namespace korvane::local_ipc {

std::optional<std::filesystem::path> helper_program_path(std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / std::string(name);
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  // Returned without a check that anything exists there.
  return std::filesystem::path(home) / ".local/libexec/korvane" / std::string(name);
}

}  // namespace korvane::local_ipc
