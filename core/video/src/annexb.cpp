/*
 * Collects the start of every unit first, since a unit ends where the next start code begins, then
 * checks the units in order. The first fault ends the scan with its own error, so a bad unit is
 * reported even when the slice is missing too.
 */
#include <korvane/video/annexb.hpp>

#include <vector>

namespace korvane::video {

base::Result<AccessUnitInfo, AnnexBError> scan_annexb(base::ByteView payload) {
  base::ByteView data = payload;
  if (data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
    // Dropping one zero leaves the three-byte form, so both openings go through the same search.
    data = data.subspan(1);
    if (data.size() < 3) return base::unexpected(AnnexBError::no_slice);
  } else if (data.size() < 3 || data[0] != 0 || data[1] != 0 || data[2] != 1) {
    return base::unexpected(AnnexBError::malformed);
  }
  const size_t n = data.size();
  std::vector<size_t> starts;
  for (size_t p = 0; p + 3 <= n;) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      starts.push_back(p + 3);
      p += 3;
    } else {
      ++p;
    }
  }
  if (starts.empty()) return base::unexpected(AnnexBError::no_slice);
  AccessUnitInfo info;
  bool slice = false, sps = false, pps = false;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t begin = starts[i];
    // Zeros before the next start code, such as the first of 00 00 00 01, still fall in this range
    // and are trimmed below: 41 07 00 00 00 shrinks to 41 07.
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : n;
    if (end <= begin) return base::unexpected(AnnexBError::malformed);
    while (end > begin && data[end - 1] == 0) --end;
    if (end == begin) return base::unexpected(AnnexBError::malformed);
    const uint8_t header = data[begin];
    if (header & 0x80) return base::unexpected(AnnexBError::forbidden_bit);
    switch (header & 0x1F) {
      case 1: slice = true; break;
      case 5:
        slice = true;
        info.is_idr = true;
        break;
      case 7: sps = true; break;
      case 8: pps = true; break;
      case 6:
      case 9: break;
      default: return base::unexpected(AnnexBError::unsupported_nal);
    }
    ++info.nal_units;
  }
  if (!slice) return base::unexpected(AnnexBError::no_slice);
  info.has_parameter_sets = sps && pps;
  return info;
}

}  // namespace korvane::video
