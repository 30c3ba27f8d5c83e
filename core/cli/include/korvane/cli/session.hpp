// A hosted coding session: the tool runs in a pseudo-terminal the command line owns, the user
// keeps typing in their own terminal (raw mode, restored on every way out), and the session
// socket lets the daemon follow the output and send input through the arbiter.
//
// Threads: the calling thread runs the session task, its loop and the socket server as one
// poll-driven reactor; beside it run the input thread (one per session), the output thread and
// the exit watcher (one each per start attempt), and a screen feeder that parses output into the
// screen model in batches. They meet only through the shared state (one lock per member) and an
// eventfd that wakes the reactor.
#pragma once

#include <korvane/coding-tools/adapters.hpp>
#include <korvane/coding-tools/facts.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace korvane::cli {

struct SessionLaunch {
  coding::ToolFacts facts;
  std::filesystem::path tool_path;
  coding::Args args;
  coding::ToolContext context;
  std::string session_id;
  std::filesystem::path socket_path;
  std::vector<std::filesystem::path> remove_on_exit;
  std::filesystem::path record_path;
  const coding::CodingTool* adapter = nullptr;
  int listener_fd = -1;  // bound and listening; the session takes it
  bool add_hook_args = true;
};

// Runs the session to its end and returns the exit status, or replaces the process with the tool
// when it cannot be hosted (126 when that fails).
int run_session(SessionLaunch launch);

// Replaces the process with the program at path (argv[0] = name); returns only on failure, after
// printing "<name>: <error>" on standard error.
void exec_tool(const std::filesystem::path& path, const std::string& name, const coding::Args& args);

}  // namespace korvane::cli
