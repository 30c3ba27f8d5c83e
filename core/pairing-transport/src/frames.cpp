/*
 * Gives the frame failures their texts and turns a length prefix into a checked payload size,
 * which read_frame relies on before allocating.
 */
#include <korvane/pairing-transport/frames.hpp>

namespace korvane::pairing_transport {

std::string_view error_text(FrameFailure f) {
  switch (f) {
    case FrameFailure::BadLength: return "pairing frame length refused or write failed";
    case FrameFailure::ReadFailed: return "pairing frame read failed";
    case FrameFailure::TimedOut: return "pairing frame time limit passed";
    case FrameFailure::Cancelled: return "pairing cancelled";
  }
  return "pairing frame failure";
}

Result<size_t, FrameFailure> decode_frame_length(std::span<const uint8_t, 4> p) {
  const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  // Bytes 00 00 40 00 give 16384 and pass; 00 00 40 01 give 16385 and are refused.
  if (n == 0 || n > kMaxFramePayload) return base::unexpected(FrameFailure::BadLength);
  return size_t(n);
}

}  // namespace korvane::pairing_transport
