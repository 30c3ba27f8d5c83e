// multistream-select 1.0 messages: uvarint length, text, '\n' (the newline counted in the
// length). A reader splits a byte stream into messages and keeps whatever follows them.
#pragma once

#include <p2p/error.hpp>
#include <p2p/frame.hpp>

#include <base/bytes.hpp>

#include <string>
#include <string_view>

namespace p2p::multistream {

constexpr std::string_view kProtocolId = "/multistream/1.0.0";
constexpr std::string_view kNa = "na";
// Largest message, length prefix excluded.
constexpr size_t kMaxMessage = 1024;

void append_message(base::Bytes& out, std::string_view text);
base::Bytes encode_message(std::string_view text);

class Reader {
 public:
  enum class Status { message, need_more, invalid };

  void feed(base::ByteView data) { frames_.feed(data); }
  // Takes the next whole message (without its '\n'). invalid: a length over the limit, zero, a
  // message not ending in '\n' or holding another '\n'.
  Status next(std::string& text);
  // Bytes received after the last message taken.
  base::Bytes take_rest() { return frames_.take_rest(); }
  size_t buffered() const { return frames_.buffered(); }

 private:
  FrameBuffer frames_{kMaxMessage};
};

}  // namespace p2p::multistream
