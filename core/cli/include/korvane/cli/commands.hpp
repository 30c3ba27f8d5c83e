// The `korvane` command line: runs a coding tool (hosted as a coding session when it can be,
// otherwise directly), relays a hook event of a hosted tool to its session, lists the live
// sessions, prints the shell functions, and otherwise replaces itself with the desktop UI
// program "app/korvane_app" beside its executable. Messages go to standard error prefixed
// "korvane: "; hook, sessions and shell-init always exit 0 and print no message.
#pragma once

#include <korvane/coding-tools/adapters.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

int cli_main(int argc, char** argv);

int run_wrapped_tool(const coding::CodingTool& tool, const coding::Args& args);
int hook_command(const coding::Args& args);
int sessions_command();
int shell_init_command(const coding::Args& args);
int launch_desktop_app(const coding::Args& all_args);

// The sessions folder, created 0700 and checked to belong to the user.
std::optional<std::filesystem::path> sessions_dir();
std::string session_id_hex();

// The real tool on PATH, skipping this program itself.
std::optional<std::filesystem::path> find_tool(std::string_view name, const std::optional<std::string>& path_env,
                                               const std::optional<std::filesystem::path>& self);

// The texts the commands print.
std::string shell_init_text(std::string_view shell, std::string_view exe);
std::string sessions_line(const std::string& session, const std::string& tool_name, const std::string& folder);
// Characters below U+0020 and from U+007F to U+009F become "?".
std::string printable(std::string_view text);

}  // namespace korvane::cli
