// The pace of the dials local discovery makes to one trusted device. Discovery answers are not
// authenticated: any host on the link can name a trusted device with many addresses, each
// lasting a second, again and again. Whatever is announced, a device gets at most one such dial
// a second; once three have gone without a connection of it lasting 10 s, each dial doubles the
// wait before the next, up to 30 s, until one of its connections lasts 10 s again.
#pragma once

#include <algorithm>
#include <chrono>

namespace korvane::transport_quic {

struct FoundDialPace {
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::duration wait{};  // the one the last dial set
  unsigned dials = 0;                          // since the device's last connection that lasted
};

inline constexpr unsigned kFoundDialsAtFirstPace = 3;

// Whether a discovery dial of the device may go at `now`; when it may, it is counted and sets
// the wait before the next one.
inline bool take_found_dial(FoundDialPace& pace, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono_literals;
  if (now < pace.next) return false;
  std::chrono::steady_clock::duration wait = 1s;
  if (pace.dials >= kFoundDialsAtFirstPace) wait = std::min<std::chrono::steady_clock::duration>(pace.wait * 2, 30s);
  ++pace.dials;
  pace.wait = wait;
  pace.next = now + wait;
  return true;
}

}  // namespace korvane::transport_quic
