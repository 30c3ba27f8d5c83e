// Account notice and the empty answer.
#include <korvane/peer_bodies/notice.hpp>

#include "fields.hpp"

#include <algorithm>

namespace korvane::peer_bodies {

namespace {
// Reads and writes the account notice, a map whose "notice" key names the variant, and its answer,
// a single byte for an empty CBOR array. It also decides whether a sender is the configured
// account service.
constexpr std::string_view kNoticeNames[] = {"changed"};
constexpr size_t kMaxPeerIdentity = 64;
}  // namespace

BodyResult<AccountNotice> AccountNoticeCodec::read_request(base::ByteView body) {
  auto item = BASE_TRY(detail::body_item(body, kMaxRequest));
  auto entries = BASE_TRY(detail::map_entries(item, "internally tagged enum AccountNotice"));
  auto tagged = BASE_TRY(detail::split_tagged(entries, "notice", kNoticeNames, detail::TagKind::text));
  // The index into kNoticeNames becomes the enum value, and write_request goes the other way, so
  // names and enumerators must keep the same order.
  return static_cast<AccountNotice>(tagged.variant);
}

BodyResult<EmptyAnswer> read_empty_answer(base::ByteView body) {
  if (body.empty()) return base::unexpected(BodyError(BodyFailure::unexpected_end));
  // Only the first byte is compared: bytes after it are ignored, and an indefinite empty array
  // (0x9f 0xff) is refused.
  if (body[0] != 0x80) return base::unexpected(BodyError(BodyFailure::invalid_data, "the empty answer is not an empty array"));
  return EmptyAnswer{};
}

base::Bytes write_empty_answer() { return {0x80}; }

BodyResult<EmptyAnswer> AccountNoticeCodec::read_response(base::ByteView body) { return read_empty_answer(body); }

base::Bytes AccountNoticeCodec::write_request(AccountNotice notice) {
  base::Bytes out;
  cbor::Writer w(out);
  w.map(1);
  w.text("notice");
  w.text(kNoticeNames[static_cast<size_t>(notice)]);
  return out;
}

base::Bytes AccountNoticeCodec::write_response(const EmptyAnswer&) { return write_empty_answer(); }

bool notice_sender_allowed(base::ByteView sender, const std::optional<base::Bytes>& account_service) {
  // Without the empty check, an empty sender would equal an empty configured identity and be
  // allowed.
  if (!account_service || account_service->empty() || account_service->size() > kMaxPeerIdentity) return false;
  return std::equal(sender.begin(), sender.end(), account_service->begin(), account_service->end());
}

}  // namespace korvane::peer_bodies
