/*
 * Turns an H.264 Annex B byte stream into planar pictures with OpenH264 and passes the newest one
 * between threads. A chunk is cut at its start codes, each unit goes to the decoder by itself, and
 * the last picture that comes out is copied into memory the caller owns. The slot holds at most
 * one picture under a mutex, so a slow reader skips pictures rather than queueing them.
 */
#include <korvane/mirror/video.hpp>

#include <wels/codec_api.h>

#include <cstring>

namespace korvane::mirror {

// Overwrites a picture that was not taken yet.
void PictureSlot::store(Picture picture) {
  std::lock_guard lock(mutex_);
  picture_ = std::move(picture);
}

std::optional<Picture> PictureSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<Picture> out = std::move(picture_);
  // Moving out of an optional leaves it engaged with a moved-from value, so without the reset the
  // next take would return a hollow picture instead of nullopt.
  picture_.reset();
  return out;
}

// The views point into data, which must outlive them. For 00 00 00 01 67 00 00 01 68 the starts
// are 1 and 5, giving units [1,5) and [5,9). Bytes before the first start code are dropped, and
// input without a start code gives no units.
std::vector<base::ByteView> split_annexb(base::ByteView data) {
  std::vector<size_t> starts;
  for (size_t i = 2; i < data.size(); ++i) {
    if (data[i] == 1 && data[i - 1] == 0 && data[i - 2] == 0) starts.push_back(i - 2);
  }
  std::vector<base::ByteView> units;
  units.reserve(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    units.push_back(data.subspan(starts[k], end - starts[k]));
  }
  return units;
}

std::unique_ptr<H264Decoder> H264Decoder::create() {
  ISVCDecoder* decoder = nullptr;
  if (WelsCreateDecoder(&decoder) != 0 || decoder == nullptr) return nullptr;
  int zero = 0;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &zero);
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  if (decoder->Initialize(&param) != 0) {
    // No H264Decoder owns the handle yet, so it has to be destroyed here.
    WelsDestroyDecoder(decoder);
    return nullptr;
  }
  decoder->SetOption(DECODER_OPTION_NUM_OF_THREADS, &zero);
  decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &zero);
  return std::unique_ptr<H264Decoder>(new H264Decoder(decoder));
}

H264Decoder::~H264Decoder() {
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

namespace {

// The planes belong to the decoder and may be reused by its next call, hence the deep copy.
// Strides are kept, so rows may carry padding.
std::optional<Picture> copy_out(unsigned char* const planes[3], const SBufferInfo& info) {
  const auto& buffer = info.UsrData.sSystemBuffer;
  if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr || buffer.iWidth <= 0 ||
      buffer.iHeight <= 0 || buffer.iStride[0] < buffer.iWidth || buffer.iStride[1] < (buffer.iWidth + 1) / 2) {
    return std::nullopt;
  }
  Picture p;
  p.width = static_cast<uint32_t>(buffer.iWidth);
  p.height = static_cast<uint32_t>(buffer.iHeight);
  p.luma_stride = static_cast<uint32_t>(buffer.iStride[0]);
  p.chroma_stride = static_cast<uint32_t>(buffer.iStride[1]);
  size_t luma = size_t{p.luma_stride} * p.height;
  size_t chroma = size_t{p.chroma_stride} * (p.height / 2);
  p.y.assign(planes[0], planes[0] + luma);
  p.u.assign(planes[1], planes[1] + chroma);
  p.v.assign(planes[2], planes[2] + chroma);
  return p;
}

}  // namespace

std::optional<Picture> H264Decoder::decode(base::ByteView annexb) {
  std::optional<Picture> last;
  for (base::ByteView unit : split_annexb(annexb)) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    DECODING_STATE state =
        decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    // A unit that fails is skipped and the later units are still tried.
    if (state != dsErrorFree) continue;
    if (info.iBufferStatus != 1) {
      int remaining = 0;
      decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
      if (remaining <= 0) continue;
      // The decoder holds a finished picture back, so it is flushed out. Info and planes are
      // cleared first so that stale values can't pass for its result.
      std::memset(&info, 0, sizeof info);
      planes[0] = planes[1] = planes[2] = nullptr;
      if (decoder_->FlushFrame(planes, &info) != dsErrorFree || info.iBufferStatus != 1) continue;
    }
    if (auto picture = copy_out(planes, info)) last = std::move(picture);
  }
  return last;
}

}  // namespace korvane::mirror
