// korvaned: the Korvane daemon. It takes no arguments; see korvane/daemon/daemon.hpp.
#include <korvane/daemon/daemon.hpp>

int main() { return korvane::daemon::main(); }
