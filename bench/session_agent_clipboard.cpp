// The agent's clipboard against xclip on one private Xvfb:
//   ratio clipboard-text-vs-xclip       our watcher reading a short text vs `xclip -o` reading it
//   ratio clipboard-png-vs-xclip        the same for a 4 MiB PNG (INCR)
//   ratio clipboard-serve-png-vs-xclip  our owner serving a 4 MiB PNG to `xclip -o` vs
//                                       `xclip -i` serving it
// and one figure: how far the process's resident memory grows while eight requestors fetch one
// 16 MiB image by INCR at once (the transfers share the image, so well under twice the image).
// Every read starts at the moment a new owner takes CLIPBOARD and ends with the whole value.
#include <korvane/session_agent/x11.hpp>

#include "bench_ratio.hpp"
#include "x_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvane::session_agent;
using x_test::Process;

std::unique_ptr<x_test::Xvfb> g_x;
std::unique_ptr<SelectionWatcher> g_watcher;
std::shared_ptr<SelectionOwner> g_owner;

const base::Bytes& png4() {
  static const base::Bytes b = x_test::png_bytes(4u << 20);
  return b;
}

ClipboardContent content(bool image) {
  if (image) return ImageContent{std::make_shared<const base::Bytes>(png4())};
  return TextContent{"a short copied text"};
}

void BM_OursRead(benchmark::State& state) {
  bool image = state.range(0) != 0;
  for (auto _ : state) {
    if (!g_owner->set_clipboard_content(content(image), false)) state.SkipWithError("owner failed");
    auto r = g_watcher->next_selection_change();
    if (!r || r.value().kind == SelectionRead::Kind::unreadable) state.SkipWithError("not read");
    benchmark::DoNotOptimize(r);
  }
}

void BM_XclipRead(benchmark::State& state) {
  bool image = state.range(0) != 0;
  for (auto _ : state) {
    if (!g_owner->set_clipboard_content(content(image), false)) state.SkipWithError("owner failed");
    Process p({"xclip", "-selection", "clipboard", "-o", "-t", image ? "image/png" : "UTF8_STRING"}, false, true);
    auto [out, status] = p.finish();
    if (status != 0) state.SkipWithError("xclip failed");
    benchmark::DoNotOptimize(out);
    // Keeps the watcher's queue short: its owner-change events are read and dropped here.
    state.PauseTiming();
    (void)g_watcher->next_selection_change();
    state.ResumeTiming();
  }
}

void BM_OursServe(benchmark::State& state) {
  if (!g_owner->set_clipboard_content(content(true), false)) state.SkipWithError("owner failed");
  for (auto _ : state) {
    Process p({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, false, true);
    auto [out, status] = p.finish();
    if (status != 0 || out.size() != png4().size()) state.SkipWithError("xclip read failed");
  }
}

void BM_XclipServe(benchmark::State& state) {
  // Without -quiet xclip forks into the background once it owns the clipboard: its first process
  // ending is the sign that it serves.
  std::string file = "/tmp/korvane-bench-clipboard.png";
  x_test::write_file(file, png4());
  Process({"xclip", "-selection", "clipboard", "-i", "-t", "image/png", file}, false, false).finish();
  ::unlink(file.c_str());
  for (auto _ : state) {
    Process p({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, false, true);
    auto [out, status] = p.finish();
    if (status != 0 || out.size() != png4().size()) state.SkipWithError("xclip read failed");
  }
}

// The process's resident set in bytes, from /proc/self/status.
size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      size_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

void eight_requestors_figure() {
  const size_t size = 16u << 20;
  {
    auto image = std::make_shared<const base::Bytes>(x_test::png_bytes(size));
    if (!g_owner->set_clipboard_content(ImageContent{image}, false)) return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = resident_bytes();
  std::atomic<size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      size_t now = resident_bytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<Process> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back(std::vector<std::string>{"sh", "-c", "xclip -selection clipboard -o -t image/png | wc -c"}, false,
                         true);
  bool whole = true;
  for (auto& r : readers) {
    auto [out, status] = r.finish(std::chrono::milliseconds(60000));
    whole = whole && status == 0 && std::stoul(std::string(out.begin(), out.end())) == size;
  }
  done = true;
  sampler.join();
  const size_t growth = peak - before;
  std::printf("figure incr-eight-requestors-16MiB growth %zu bytes (%.2f of the image)%s\n", growth,
              double(growth) / double(size), whole ? "" : " (a requestor did not get the whole image)");
}

}  // namespace

BENCHMARK(BM_OursRead)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Apply(bench::fastest_of<3>);
BENCHMARK(BM_XclipRead)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Apply(bench::fastest_of<3>);
BENCHMARK(BM_OursServe)->Iterations(20)->UseRealTime()->Apply(bench::fastest_of<3>);
BENCHMARK(BM_XclipServe)->Iterations(20)->UseRealTime()->Apply(bench::fastest_of<3>);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_x = std::make_unique<x_test::Xvfb>();
  auto w = SelectionWatcher::open("CLIPBOARD");
  auto o = SelectionOwner::start("CLIPBOARD");
  if (!w || !o) return 1;
  g_watcher = std::move(w).value();
  g_owner = std::move(o).value();
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  bench::print_ratio("clipboard-text-vs-xclip", collector.ns("BM_XclipRead/0"), collector.ns("BM_OursRead/0"));
  bench::print_ratio("clipboard-png-vs-xclip", collector.ns("BM_XclipRead/1"), collector.ns("BM_OursRead/1"));
  bench::print_ratio("clipboard-serve-png-vs-xclip", collector.ns("BM_XclipServe"), collector.ns("BM_OursServe"));
  eight_requestors_figure();
  benchmark::Shutdown();
  g_watcher.reset();
  g_x.reset();
}
