// A hostile sender for tests and benchmarks: from its own thread and one loopback socket, it
// sends UDP datagrams shaped like QUIC Initial packets (long header, version 1, connection ids,
// a length) with random bodies, at a set rate for a bounded count.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace p2p::test {

// Fills one Initial-shaped datagram of at least 1,200 bytes. Every eighth carries a random
// token, the rest none (the case that costs a server the most).
inline void initial_shaped(std::mt19937& rng, std::vector<uint8_t>& b) {
  b.assign(1200 + rng() % 200, 0);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  size_t p = 0;
  b[p++] = static_cast<uint8_t>(0xc0 | (rng() & 3));  // long header, Initial, packet number length
  b[p++] = 0, b[p++] = 0, b[p++] = 0, b[p++] = 1;      // version 1
  uint8_t dcid = static_cast<uint8_t>(8 + rng() % 13);
  b[p++] = dcid;
  p += dcid;
  uint8_t scid = static_cast<uint8_t>(rng() % 21);
  b[p++] = scid;
  p += scid;
  if (rng() % 8 == 0) {
    b[p++] = 16;  // token of 16 random bytes
    p += 16;
  } else {
    b[p++] = 0;
  }
  size_t rest = b.size() - p - 2;
  b[p++] = static_cast<uint8_t>(0x40 | (rest >> 8));
  b[p++] = static_cast<uint8_t>(rest);
}

class InitialFlood {
 public:
  // Sends count datagrams to 127.0.0.1:port at rate a second.
  InitialFlood(uint16_t port, size_t rate, size_t count) {
    thread_ = std::thread([this, port, rate, count] { run(port, rate, count); });
  }
  ~InitialFlood() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  size_t sent() const { return sent_.load(); }

 private:
  void run(uint16_t port, size_t rate, size_t count) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 rng(11);
    std::vector<uint8_t> b;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      // Paced in steps of a millisecond's worth.
      auto due = start + std::chrono::microseconds(i * 1'000'000 / rate);
      if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
      initial_shaped(rng, b);
      if (sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) sent_++;
    }
    close(fd);
    done_ = true;
  }

  std::atomic<size_t> sent_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Resident set size of this process, in bytes.
inline size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace p2p::test
