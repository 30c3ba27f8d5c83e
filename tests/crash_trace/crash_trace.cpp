// Linked into every test program: when the program dies of a fatal signal (a crash seen only
// now and then on a loaded machine leaves nothing else behind), it prints every thread's stack
// on standard error before it dies as it would have. The stacks come from gdb attached to the
// dying process, which names inlined and file-local functions; without gdb, glibc's backtrace of
// the crashing thread is printed instead. Sanitized builds report crashes themselves and keep
// their own handlers.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_CRASH_TRACE 0
#else
#define KORVANE_CRASH_TRACE 1
#endif

namespace {

#if KORVANE_CRASH_TRACE

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the handler when the crash is a stack overflow.
alignas(16) char alt_stack[64 * 1024];

void write_text(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= size_t(n);
  }
}

// Formats a non-negative number without the allocating parts of the C library.
void decimal(long value, char* out) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// Attaches gdb to this process and waits for it to print every thread's stack; false when gdb
// could not be started.
bool gdb_stacks() {
  char pid[24];
  decimal(long(::getpid()), pid);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execlp("gdb", "gdb", "-q", "-nx", "-batch", "-p", pid, "-ex", "thread apply all bt 64", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

void on_fatal_signal(int sig) {
  char number[24];
  decimal(long(sig), number);
  write_text("crash_trace: fatal signal ");
  write_text(number);
  write_text(", the stacks follow\n");
  if (!gdb_stacks()) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  // Dies of the same signal, so the test's runner sees what it would have seen.
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Install {
  Install() {
    // glibc loads the unwinder on the first backtrace; done here, not in the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    // Lets gdb attach where ptrace is limited to a process's ancestors.
#ifdef PR_SET_PTRACER
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof(alt_stack);
    (void)::sigaltstack(&ss, nullptr);
    for (int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      (void)::sigaction(sig, &sa, nullptr);
    }
  }
} install;

#endif

}  // namespace
