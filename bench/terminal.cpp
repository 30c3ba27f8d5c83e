// SSH terminal figures against a real OpenSSH server in private network and mount namespaces
// (run as root): 64 MiB of coloured text printed by `cat` on the server, through our session
// into a libvterm screen, against `cat` of the same file in a detached tmux pane in the same run,
// each timed to the last byte parsed; where our time goes (the session to a consumer that only
// counts, and libvterm alone on the same bytes); the keystroke round trip through a remote `cat`
// (p50/p99, TCP no-delay off); and the extra memory while the consumer stalls. Final line:
//   ratio terminal-output-vs-tmux VALUE   (tmux's time over ours)
#include "session_support.hpp"
#include "sshd_harness.hpp"

#include <vterm.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace terminal_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 200, kRows = 50;
constexpr size_t kTextBytes = 64u << 20;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Lines of words in the eight colours, bold and plain, with resets, as build logs and `ls --color`
// print them.
std::string coloured_text(size_t size) {
  std::string out;
  out.reserve(size + 256);
  static const char* words[] = {"compile", "link", "test", "warning:", "error:", "ok", "src/main.cpp", "42"};
  unsigned n = 0;
  while (out.size() < size) {
    for (int w = 0; w < 9; ++w, ++n) {
      out += "\x1b[";
      out += (n % 3 == 0) ? "1;" : "";
      out += std::to_string(30 + n % 8);
      out += 'm';
      out += words[n % 8];
      out += "\x1b[0m ";
    }
    out += std::to_string(n);
    out += '\n';
  }
  out.resize(size - 1);
  out += '\n';
  return out;
}

struct Screen {
  Screen() : vt(vterm_new(kRows, kCols)) {
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
  }
  ~Screen() { vterm_free(vt); }
  void feed(const base::Bytes& b) { vterm_input_write(vt, reinterpret_cast<const char*>(b.data()), b.size()); }
  VTerm* vt;
  VTermScreen* screen;
};

// Our session: `cat` of the file into a libvterm screen (or, without one, only counted); the
// time from connected to the last byte parsed, in ms.
double ours_output(Runtime& rt, const Sshd& d, const std::string& file, bool parse, size_t* events = nullptr) {
  auto p = params(d.port());
  p.cols = kCols;
  p.rows = kRows;
  p.command = "cat " + file;
  Term t(rt, p);
  if (kind_of(t.until_connected().back()) != EventKind::Connected) return -1;
  auto t0 = Clock::now();
  Screen screen;
  size_t total = 0;
  while (auto e = t.next()) {
    if (auto* o = std::get_if<Output>(&*e)) {
      total += o->data.size();
      if (events) ++*events;
      if (parse) screen.feed(o->data);
    }
  }
  double ms = ms_since(t0);
  return total >= kTextBytes ? ms : -1;  // the pty turns "\n" into "\r\n"
}

// tmux: a detached pane that waits for a signal, then prints the file; timed from the signal to
// tmux's notice that cat ended, by when tmux has parsed every byte into its pane.
double tmux_output(const std::string& file) {
  const std::string sock = scratch() + "/tmux.sock";
  const std::string tmux = "TERM=xterm-256color tmux -S " + sock + " -f /dev/null ";
  if (sh(tmux + "new-session -d -x " + std::to_string(kCols) + " -y " + std::to_string(kRows) + " '" + tmux +
         "wait-for go; cat " + file + "; " + tmux + "wait-for -S done'") != 0)
    return -1;
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  int rc = sh(tmux + "wait-for -S go && " + tmux + "wait-for done");
  double ms = ms_since(t0);
  sh(tmux + "kill-server 2>/dev/null");
  return rc == 0 ? ms : -1;
}

// libvterm alone on the bytes the pty hands out ("\n" as "\r\n").
double vterm_alone(const std::string& text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Screen screen;
  auto t0 = Clock::now();
  for (size_t at = 0; at < crlf.size(); at += kMaxOutputEvent)
    vterm_input_write(screen.vt, crlf.data() + at, std::min(kMaxOutputEvent, crlf.size() - at));
  return ms_since(t0);
}

// One byte to a remote cat and back, many times: the round trips in microseconds.
std::vector<double> keystrokes(Runtime& rt, const Sshd& d, int count) {
  auto p = params(d.port());
  p.command = "stty raw -echo; printf R; exec cat";
  Term t(rt, p);
  std::vector<double> us;
  if (kind_of(t.until_connected().back()) != EventKind::Connected) return us;
  if (t.output_until([](const std::string& s) { return !s.empty(); }) != "R") return us;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (!t.write(std::string(1, char('a' + i % 26)))) {
      std::fprintf(stderr, "terminal: the session took no more input after %d round trips\n", i);
      break;
    }
    if (t.output_until([](const std::string& s) { return !s.empty(); }, 5s).empty()) {
      std::fprintf(stderr, "terminal: no echo within 5 s after %d round trips (session %s)\n", i,
                   t.ended() ? "ended" : "still open");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

long heap_kib() { return long(mallinfo2().uordblks / 1024); }

// The rise of heap memory in use while a consumer stalls with the output still coming, in KiB
// (heap in use rather than resident size: the earlier rounds left freed memory resident).
long stalled_memory(Runtime& rt, const Sshd& d, const std::string& file) {
  auto p = params(d.port());
  p.command = "cat " + file;
  long before = heap_kib();
  Term t(rt, p);
  t.until_connected();
  size_t total = 0;
  long during = 0;
  while (auto e = t.next()) {
    if (auto* o = std::get_if<Output>(&*e)) total += o->data.size();
    if (total >= (1u << 20) && during == 0) {
      std::this_thread::sleep_for(1500ms);
      during = heap_kib();
      break;
    }
  }
  t.handle().cancel.cancel();
  return during - before;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main() {
  std::string missing = enter_namespace();
  if (!missing.empty()) {
    std::fprintf(stderr, "terminal: %s\n", missing.c_str());
    return 1;
  }
  const std::string file = scratch() + "/coloured.txt";
  const std::string text = coloured_text(kTextBytes);
  write_file(file, text);
  sh("chmod 0644 " + file);
  double best_ours = 1e18, best_tmux = 1e18, best_null = 1e18;
  size_t events = 0;
  {
    Runtime rt;
    Sshd d({});
    for (int round = 0; round < 3; ++round) {
      double o = ours_output(rt, d, file, true);
      double m = tmux_output(file);
      events = 0;
      double n = ours_output(rt, d, file, false, &events);
      std::printf("round %d: ours %.0f ms, tmux %.0f ms, ours without a screen %.0f ms\n", round, o, m, n);
      if (o > 0) best_ours = std::min(best_ours, o);
      if (m > 0) best_tmux = std::min(best_tmux, m);
      if (n > 0) best_null = std::min(best_null, n);
    }
    double vt = vterm_alone(text);
    // OpenSSH's client with a pseudo-terminal, output thrown away: the server and pty side alone.
    const std::string kh = scratch() + "/known_hosts";
    write_file(kh, d.known_hosts_line());
    auto t0 = Clock::now();
    int rc = sh("ssh -tt -F /dev/null -o BatchMode=yes -o UserKnownHostsFile=" + kh + " -o LogLevel=ERROR -p " +
                std::to_string(d.port()) + " " + kUser + "@" + kServer4 + " cat " + file + " > /dev/null");
    double openssh = ms_since(t0);
    if (rc == 0) std::printf("OpenSSH client, the same output to /dev/null: %.0f ms (with its set-up)\n", openssh);
    std::printf("64 MiB coloured text, fastest of 3: ours %.0f ms (%.0f MiB/s), tmux %.0f ms (%.0f MiB/s)\n", best_ours,
                64e3 / best_ours, best_tmux, 64e3 / best_tmux);
    std::printf("where our time goes: session to a counting consumer %.0f ms (%zu output events, %.0f bytes on "
                "average), libvterm alone %.0f ms\n",
                best_null, events, events ? double(kTextBytes) / double(events) : 0.0, vt);
    auto rtt = keystrokes(rt, d, 1000);
    std::printf("keystroke round trip (%zu): p50 %.0f us, p99 %.0f us\n", rtt.size(), percentile(rtt, 0.5),
                percentile(rtt, 0.99));
    long extra = stalled_memory(rt, d, file);
    std::printf("memory while the consumer stalls: +%ld KiB (bound: 256 events of 32 KiB = 8192 KiB plus the SSH "
                "window)\n",
                extra);
  }
  sh("rm -rf " + scratch());
  if (best_ours < 1e18 && best_tmux < 1e18) std::printf("ratio terminal-output-vs-tmux %.2f\n", best_tmux / best_ours);
  return 0;
}
