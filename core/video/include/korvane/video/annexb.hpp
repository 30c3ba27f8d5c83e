// The receiver's check of an opened payload: one H.264 access unit in Annex B form (NAL units
// behind 00 00 01 start codes, the first possibly 00 00 00 01) of the unit types this system
// accepts: 1 non-IDR slice, 5 IDR slice, 6 SEI, 7 SPS, 8 PPS, 9 access unit delimiter. One pass;
// the payload is not changed.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <cstdint>

namespace korvane::video {

enum class AnnexBError : uint8_t { malformed, forbidden_bit, unsupported_nal, no_slice };

struct AccessUnitInfo {
  uint64_t nal_units = 0;
  bool is_idr = false;              // an IDR slice was seen
  bool has_parameter_sets = false;  // both an SPS and a PPS were seen
  friend bool operator==(const AccessUnitInfo&, const AccessUnitInfo&) = default;
};

base::Result<AccessUnitInfo, AnnexBError> scan_annexb(base::ByteView payload);

}  // namespace korvane::video
