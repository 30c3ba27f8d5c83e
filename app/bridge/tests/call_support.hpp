// Test support: calls through the library's entry points with argument buffers coded as the UI
// runtime codes them, and their replies.
#pragma once

#include "recorder.hpp"

#include <korvane/bridge/bridge.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace bridge_test {

// Integers go low byte first whatever the host's order. Text and byte arrays start with a 32-bit
// length, so text("hi") appends 02 00 00 00 68 69. Adders return *this so that arguments read as
// one chain.
struct Args {
  std::vector<uint8_t> b;
  Args& u8(uint8_t v) { return b.push_back(v), *this; }
  Args& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Args& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Args& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  Args& flag(bool v) { return u8(v ? 1 : 0); }
  Args& text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Args& bytes(size_t n, uint8_t fill = 7) { return text(std::string(n, char(fill))); }
  Args& texts(const std::vector<std::string>& list) {
    u32(static_cast<uint32_t>(list.size()));
    for (auto& s : list) text(s);
    return *this;
  }
  Args& caps(const std::vector<uint32_t>& list) {
    u32(static_cast<uint32_t>(list.size()));
    for (auto c : list) u32(c);
    return *this;
  }
  // An optional value is a presence byte, 0 for absent or 1 followed by the value; some_u32(1)
  // therefore takes five bytes.
  Args& none() { return u8(0); }
  Args& some_text(const std::string& s) { return u8(1).text(s); }
  Args& some_u32(uint32_t v) { return u8(1).u32(v); }
  Args& some_flag(bool v) { return u8(1).flag(v); }
};

struct Reply {
  // Stays 255 when the wait brings no message or an empty one.
  uint8_t action = 255;
  std::string text;  // the error text or the success value
};

inline int64_t next_port() {
  static std::atomic<int64_t> port{40000};
  return port++;
}

inline Reply call(int32_t id, uint64_t handle, const Args& args) {
  std::vector<uint8_t> buf(8);
  std::memcpy(buf.data(), &handle, 8);
  buf.insert(buf.end(), args.b.begin(), args.b.end());
  // Adds a reference for this call; the tests release their handle once, after their last call.
  core_handle_retain(handle);
  int64_t port = next_port();
  uint8_t* p = bridge_buffer_alloc(static_cast<int32_t>(buf.size()));
  std::memcpy(p, buf.data(), buf.size());
  bridge_dispatch_async(id, port, p, static_cast<int32_t>(buf.size()), static_cast<int32_t>(buf.size()));
  // The port is new for each call, so an earlier call's late reply cannot be taken for this one.
  auto m = Recorder::get().wait(port, 1);
  if (m.empty() || m[0].empty()) return {};
  Reply r{m[0][0], {}};
  // The text starts at offset 5, behind the action byte and four more bytes.
  if (m[0].size() >= 5) r.text.assign(m[0].begin() + 5, m[0].end());
  return r;
}

}  // namespace bridge_test
