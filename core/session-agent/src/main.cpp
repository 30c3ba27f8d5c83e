// korvane-session-agent: the desktop session's clipboard bridge. Arguments are ignored.
#include <korvane/session_agent/agent.hpp>

#include <unistd.h>

int main() {
  // Detached threads (the owner's, the event loop's) may still run: end without running static
  // destructors under them.
  ::_exit(korvane::session_agent::agent_main());
}
