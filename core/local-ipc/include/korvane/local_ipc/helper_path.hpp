// Where the helper programs of this system are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::local_ipc {

// The file `name` beside the running executable when it is a regular file (links followed);
// otherwise HOME/.local/libexec/korvane/name when HOME is absolute, without checking that it
// exists; otherwise none.
std::optional<std::filesystem::path> helper_program_path(std::string_view name);

}  // namespace korvane::local_ipc
