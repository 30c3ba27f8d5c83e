// A 1 GiB random file between two cores on their real components (encrypted stores, MLS workers,
// QUIC transports, the transfer service), seeded as paired with send_file granted, over loopback
// inside a network namespace of their own: from offer_file on the first core until
// file_transfer_completed on the second, which has accepted the offer at once, with the file
// whole under its final name. Against scp through an OpenSSH server on 127.0.0.1 (own
// configuration, host key and authorized key) copying the same file into the same folder, with
// its default cipher and with aes128-gcm@openssh.com, the faster counting. The landing folder is
// first a tmpfs of 3 GiB private to the run, then a folder on disk under /tmp. Each case runs
// `--runs N` times (default 2) and its fastest run counts; every landed copy is compared with the
// source and deleted at once. Prints
//   transfer-1gib FOLDER ours S s (MB/s; offer and hashing S s), scp CIPHER S s ...
//   ratio transfer-1gib-vs-scp VALUE        (scp's time over ours, tmpfs folder)
//   ratio transfer-1gib-vs-scp-disk VALUE   (the same into the disk folder)
// Needs root; runs itself in the namespace.
#include "bench_ratio.hpp"
#include "veth_namespace.hpp"

#include "../core/core/kernel/tests/kernel_cores.hpp"
#include "../core/core/kernel/tests/pairing_seed.hpp"
#include "sshd_harness.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvane;
namespace ev = core::events;
using Clock = std::chrono::steady_clock;
using kernel::testing::LoggingCore;

constexpr uint64_t kFileBytes = uint64_t(1) << 30;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transfer_scp: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The source: 1 GiB from a fast generator (not compressible, no two chunks alike).
void write_random_file(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (uint64_t done = 0; done < kFileBytes; done += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
  if (!out) fail("cannot write the source file");
}

// The landed copy equals the source; then it is deleted.
void check_and_remove(const std::string& source, const std::string& landed) {
  if (terminal_test::sh("cmp -s '" + source + "' '" + landed + "'") != 0) fail(landed + " differs from the source");
  if (::unlink(landed.c_str()) != 0) fail("cannot remove " + landed);
}

// Both cores, each on a thread of its own running its context; the events are read on the
// calling thread.
class Cores {
 public:
  Cores() {
    if (auto failed = kernel::testing::seed_pair(first.dir.path(), second.dir.path(), ids); !failed.empty())
      fail(failed);
    // send_file (3) both ways, beside the seeded message and clipboard grants.
    for (auto* c : {&first, &second})
      if (kernel::testing::cli(c->dir.db(),
                               "INSERT INTO pairing_capability_grants SELECT device_id, 0, 3 FROM trusted_devices;"
                               "INSERT INTO pairing_capability_grants SELECT device_id, 1, 3 FROM trusted_devices;"
                               "SELECT count(*) FROM pairing_capability_grants;") != "6\n")
        fail("cannot grant send_file");
    for (auto* c : {&first, &second}) {
      c->start();
      if (!c->handle) fail("a core does not start");
      guards.emplace_back(asio::make_work_guard(c->io));
      threads.emplace_back([c] { c->io.run(); });
      c->send(core::cmd::Initialize{});
    }
    const std::string established = "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;";
    wait(std::chrono::seconds(60), "the direct conversation", [&] {
      return kernel::testing::cli(first.dir.db(), established) == "1\n" &&
             kernel::testing::cli(second.dir.db(), established) == "1\n";
    }, std::chrono::milliseconds(200));
  }
  ~Cores() {
    for (auto* c : {&first, &second}) c->send(core::cmd::Shutdown{});
    wait(std::chrono::seconds(30), "the cores to stop", [&] {
      return !first.all<ev::Stopped>().empty() && !second.all<ev::Stopped>().empty();
    });
    for (auto* c : {&first, &second}) {
      c->events.reset();
      c->handle.reset();
    }
    guards.clear();
    for (auto* c : {&first, &second}) c->io.stop();
    for (auto& t : threads) t.join();
  }

  // Reads both cores' events until done() holds.
  template <class Pred>
  void wait(std::chrono::seconds limit, const char* what, Pred done,
            std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (auto* c : {&first, &second}) c->drain([c](const core::CoreEvent& e) { c->note(e); });
      if (done()) return;
      if (Clock::now() > end) fail(std::string("timed out waiting for ") + what + "; errors: " + first.errors() +
                                   "/ " + second.errors());
      std::this_thread::sleep_for(poll);
    }
  }

  struct Run {
    double total = 0;  // offer_file until the file stands under its final name
    double offer = 0;  // offer_file until the offer arrived (hashing the source included)
  };
  // One file offered by the first core and pulled by the second into `folder`.
  Run transfer(const std::string& source, const std::string& folder) {
    Run run;
    const size_t offers = second.all<ev::FileOfferReceived>().size();
    const auto start = Clock::now();
    first.send(core::cmd::OfferFile{source, {ids[1]}});
    wait(std::chrono::seconds(120), "the offer", [&] { return second.all<ev::FileOfferReceived>().size() > offers; });
    run.offer = seconds_since(start);
    const auto offer = second.all<ev::FileOfferReceived>().back();
    second.send(core::cmd::AcceptFileOffer{offer.transfer_id, folder});
    std::string landed;
    wait(std::chrono::seconds(1200), "the transfer", [&] {
      for (const auto& c : second.all<ev::FileTransferCompleted>())
        if (c.transfer_id == offer.transfer_id) landed = c.path;
      return !landed.empty();
    });
    run.total = seconds_since(start);
    struct stat st;
    if (::stat(landed.c_str(), &st) != 0 || uint64_t(st.st_size) != kFileBytes) fail("the landed file is not whole");
    check_and_remove(source, landed);
    // Let the offer be released before the next run.
    wait(std::chrono::seconds(60), "the offer's release", [&] {
      for (const auto& r : first.all<ev::FileOfferReleased>())
        if (r.transfer_id == offer.transfer_id) return true;
      return false;
    });
    return run;
  }

  std::string errors() const { return first.errors() + second.errors(); }

 private:
  LoggingCore first, second;
  protocol::DeviceId ids[2];
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

// scp of the source into `folder` through the server, with the given cipher (empty: its default).
double scp_seconds(const terminal_test::Sshd& sshd, const std::string& key, const std::string& source,
                   const std::string& folder, const std::string& cipher) {
  const std::string landed = folder + "/scp-copy.bin";
  const std::string cmd = "scp -q -B -i " + key + " -P " + std::to_string(sshd.port()) +
                          " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR" +
                          (cipher.empty() ? "" : " -c " + cipher) + " '" + source + "' root@127.0.0.1:'" + landed + "'";
  const auto start = Clock::now();
  if (terminal_test::sh(cmd) != 0) fail("scp failed: " + cmd);
  const double s = seconds_since(start);
  check_and_remove(source, landed);
  return s;
}

double mb_per_s(double seconds) { return double(kFileBytes) / seconds / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (auto script = bench::enter_veth_namespace(argc, argv); !script.empty()) fail("cannot start " + script);
  int runs = 2;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  // Inside: root, network and mount namespaces of our own.
  if (auto missing = terminal_test::prepare_namespace(); !missing.empty()) fail(missing);
  const std::string scratch = terminal_test::scratch();
  const std::string ram = scratch + "/tmpfs", disk = scratch + "/disk";
  ::mkdir(ram.c_str(), 0755);
  ::mkdir(disk.c_str(), 0755);
  if (::mount("tmpfs", ram.c_str(), "tmpfs", 0, "size=3g,mode=0755") != 0) fail("cannot mount the tmpfs");
  // The source lies in memory too, so that neither side waits for the disk to read it.
  const std::string source = ram + "/source.bin";
  write_random_file(source);

  terminal_test::SshdOptions options;
  options.listen = {"127.0.0.1"};
  options.extra = "Subsystem sftp internal-sftp";  // scp copies over SFTP
  terminal_test::Sshd sshd(options);
  const std::string key = scratch + "/client_ed25519";
  if (terminal_test::sh("ssh-keygen -q -t ed25519 -N '' -C bench -f " + key) != 0) fail("ssh-keygen failed");
  terminal_test::write_file(sshd.authorized_keys(), terminal_test::read_file(key + ".pub"));

  double ratios[2] = {0, 0};
  {
    Cores cores;
    const std::string folders[2] = {ram, disk};
    const char* names[2] = {"tmpfs", "disk"};
    for (int f = 0; f < 2; ++f) {
      Cores::Run best{1e9, 1e9};
      double scp_default = 1e9, scp_gcm = 1e9;
      for (int r = 0; r < runs; ++r) {
        auto run = cores.transfer(source, folders[f]);
        if (run.total < best.total) best = run;
        scp_default = std::min(scp_default, scp_seconds(sshd, key, source, folders[f], ""));
        scp_gcm = std::min(scp_gcm, scp_seconds(sshd, key, source, folders[f], "aes128-gcm@openssh.com"));
      }
      const double scp = std::min(scp_default, scp_gcm);
      std::printf("transfer-1gib %s ours %.2f s (%.0f MB/s; offer and hashing %.2f s), scp default %.2f s (%.0f MB/s), "
                  "scp aes128-gcm %.2f s (%.0f MB/s)\n",
                  names[f], best.total, mb_per_s(best.total), best.offer, scp_default, mb_per_s(scp_default), scp_gcm,
                  mb_per_s(scp_gcm));
      std::fflush(stdout);
      ratios[f] = scp / best.total;
    }
    if (!cores.errors().empty()) std::fprintf(stderr, "transfer_scp: error events: %s\n", cores.errors().c_str());
  }
  sshd.stop();
  ::unlink(source.c_str());
  ::umount2(ram.c_str(), MNT_DETACH);
  terminal_test::sh("rm -rf '" + scratch + "'");
  std::printf("ratio transfer-1gib-vs-scp %.2f\n", ratios[0]);
  std::printf("ratio transfer-1gib-vs-scp-disk %.2f\n", ratios[1]);
  return 0;
}
