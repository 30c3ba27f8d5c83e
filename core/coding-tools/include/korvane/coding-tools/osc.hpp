// The OSC scanner: finds the terminal notifications a tool writes (OSC 9, OSC 777 "notify" and
// the bell) in its output, one chunk at a time, and passes every other byte on unchanged and in
// order. With strip set, recognised notification sequences are left out of the output; the bell
// always passes. A sequence split across chunks is held until it completes; an OSC string longer
// than 4,096 bytes is given up and passed on as plain output.
//
// clean_message_text turns a notification or hook message into one short line for the phone.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::coding {

struct Notify {
  std::string title;
  std::string body;
  bool operator==(const Notify&) const = default;
};
struct Bell {
  bool operator==(const Bell&) const = default;
};
using OscNotice = std::variant<Notify, Bell>;

class OscScanner {
 public:
  explicit OscScanner(bool strip) : strip_(strip) {}
  // Appends the bytes to pass on to out and returns the notices of the chunk in order.
  std::vector<OscNotice> scan(std::string_view chunk, std::string& out);

 private:
  enum class State { ground, escape, string, string_escape };
  void complete(size_t terminator, std::string& out, std::vector<OscNotice>& notices);
  void give_up(std::string& out);

  bool strip_;
  State state_ = State::ground;
  std::string pending_;
};

std::string clean_message_text(std::string_view text);

}  // namespace korvane::coding
