// Decoded pictures, the one-picture hand-over slot between the reader thread and the event loop,
// the Annex B splitter and the H.264 decoder (OpenH264, one NAL unit at a time, no delay, no
// decoding threads of its own).
#pragma once

#include <base/bytes.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class ISVCDecoder;

namespace korvane::mirror {

// One I420 picture: the luma plane holds luma_stride x height bytes, each chroma plane
// chroma_stride x height / 2 bytes.
struct Picture {
  base::Bytes y, u, v;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t luma_stride = 0;
  uint32_t chroma_stride = 0;
};

// Holds nothing or the newest picture; a picture not yet taken is replaced by the next.
class PictureSlot {
 public:
  void store(Picture picture);
  std::optional<Picture> take();

 private:
  std::mutex mutex_;
  std::optional<Picture> picture_;
};

// The NAL units of Annex B data, start codes included. A start code is a byte 1 after at least
// two zero bytes; a unit begins at the last two zeros before the 1 and runs to the last two zeros
// of the next start code (extra zeros stay at the end of the preceding unit) or to the end. Data
// before the first start code is skipped.
std::vector<base::ByteView> split_annexb(base::ByteView data);

class H264Decoder {
 public:
  // None when OpenH264 cannot create or set up a decoder.
  static std::unique_ptr<H264Decoder> create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes every unit of one message; the last picture the units yield, if any. Units that fail
  // to decode are skipped.
  std::optional<Picture> decode(base::ByteView annexb);

 private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  ISVCDecoder* decoder_;
};

}  // namespace korvane::mirror
