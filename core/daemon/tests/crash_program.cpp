// A program that stops on an internal fatal error after installing the crash handler, for the
// crash record test: "main" fails on the main thread, "worker" on an unnamed thread, "named" on
// a thread named "mover", "long" with a 1,000-character message, "throw" by an uncaught exception.
#include <korvane/daemon/crash_record.hpp>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "main";
  if (!korvane::daemon::install_panic_hook("korvane-test-crash")) std::fputs("crash_program: no hook\n", stderr);
  if (mode == "main") korvane::daemon::fatal("assertion failed: \"ready\" == state");
  if (mode == "long") korvane::daemon::fatal(std::string(299, 'x') + "\xc3\xa9" + std::string(700, 'y'));
  if (mode == "empty") korvane::daemon::fatal("");
  if (mode == "throw") throw std::runtime_error("broken invariant");
  std::thread t([&] {
    if (mode == "named") pthread_setname_np(pthread_self(), "mover");
    korvane::daemon::fatal("worker failed");
  });
  t.join();
  return 0;
}
