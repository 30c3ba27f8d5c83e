// The checks shared by the content codec, the group-messaging worker, the store and the
// transfer service, and the transfer progress estimator.
#include <korvane/protocol/application.hpp>

#include <cmath>
#include <limits>

namespace korvane::protocol {

namespace {
bool positive_signed(uint64_t t) { return static_cast<int64_t>(t) >= 1; }
}  // namespace

GroupCheck validate_group_record(const GroupRecord& r) {
  if (r.name.empty() || r.name.size() > kMaxGroupName) return GroupCheck::bad_name;
  if (!positive_signed(r.name_at_ms) || !positive_signed(r.created_at_ms)) return GroupCheck::bad_time;
  if (r.members.size() > kMaxGroupMembers) return GroupCheck::too_many_members;
  for (size_t i = 1; i < r.members.size(); ++i)
    if (!(r.members[i - 1].device < r.members[i].device)) return GroupCheck::members_out_of_order;
  for (const auto& m : r.members)
    if (!positive_signed(m.updated_at_ms)) return GroupCheck::bad_time;
  return GroupCheck::valid;
}

GroupCheck validate_group_history(const GroupHistoryResponse& page) {
  if (page.messages.size() > kMaxHistoryMessages) return GroupCheck::too_large;
  uint64_t total = 0;
  for (const auto& m : page.messages) {
    if (m.body.empty() || m.body.size() > kMaxMessageBody) return GroupCheck::bad_body;
    if (!positive_signed(m.created_at_ms)) return GroupCheck::bad_time;
    if (m.group_id != page.group_id) return GroupCheck::wrong_group;
    if (total + m.body.size() < total) return GroupCheck::too_large;
    total += m.body.size();
  }
  return total > kMaxHistoryBodyBytes ? GroupCheck::too_large : GroupCheck::valid;
}

FileOfferCheck validate_file_offer(const FileOffer& o) {
  if (o.chunk_bytes != kChunkBytes) return FileOfferCheck::chunk_size;
  const std::string& n = o.file_name;
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
    return FileOfferCheck::file_name;
  uint64_t chunks = o.size_bytes / kChunkBytes + (o.size_bytes % kChunkBytes != 0);
  if (o.chunk_hashes.size() != chunks) return FileOfferCheck::chunk_count;
  if (o.wrapped_transfer_key.empty()) return FileOfferCheck::transfer_key;
  return FileOfferCheck::valid;
}

FileOfferLimitCheck validate_file_offer_limits(const FileOffer& o) {
  if (validate_file_offer(o) != FileOfferCheck::valid) return FileOfferLimitCheck::invalid;
  if (o.size_bytes > kMaxFileBytes) return FileOfferLimitCheck::too_large;
  if (o.file_name.size() > kMaxFileName) return FileOfferLimitCheck::name_too_long;
  if (o.expires_at_ms <= o.offered_at_ms) return FileOfferLimitCheck::expiry;
  return FileOfferLimitCheck::valid;
}

void TransferProgress::record(uint64_t bytes, uint64_t now_ms) {
  uint64_t sum = done_bytes + bytes;
  if (sum < done_bytes) sum = std::numeric_limits<uint64_t>::max();
  done_bytes = sum < total_bytes ? sum : total_bytes;
  if (bytes == 0) return;
  uint64_t previous = last_sample_ms;
  last_sample_ms = now_ms;
  if (now_ms <= previous) return;
  double sample = static_cast<double>(bytes) * 1000.0 / static_cast<double>(now_ms - previous);
  if (samples != std::numeric_limits<uint32_t>::max()) ++samples;
  rate = samples == 1 ? sample : std::fma(sample, 0.25, 0.75 * rate);
}

TransferOutlook TransferProgress::estimate(uint64_t now_ms) const {
  using K = TransferOutlook::Kind;
  if (done_bytes >= total_bytes) return {K::complete, 0};
  if (samples < 3 || !(rate > 0)) return {K::unknown, 0};
  uint64_t idle = now_ms > last_sample_ms ? now_ms - last_sample_ms : 0;
  if (idle >= kStallMs) return {K::stalled, 0};
  uint64_t whole;
  if (rate >= 18446744073709551616.0)
    whole = std::numeric_limits<uint64_t>::max();
  else
    whole = static_cast<uint64_t>(rate);
  if (whole == 0) whole = 1;
  uint64_t left = total_bytes - done_bytes;
  return {K::remaining_seconds, left / whole + (left % whole != 0)};
}

}  // namespace korvane::protocol
