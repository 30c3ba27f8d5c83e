// The bodies of "/korvane/account-notice/1": the account service's notice that the account
// changed, and the empty answer (the single byte 0x80). Beside the codec stands the rule for
// whom a notice is taken from.
#pragma once

#include <korvane/peer_bodies/error.hpp>

#include <base/bytes.hpp>

#include <cstdint>
#include <optional>

namespace korvane::peer_bodies {

enum class AccountNotice : uint8_t { changed };

struct EmptyAnswer {
  friend bool operator==(const EmptyAnswer&, const EmptyAnswer&) = default;
};

struct AccountNoticeCodec {
  static constexpr size_t kMaxRequest = 64;
  static constexpr size_t kMaxResponse = 64;
  // A map tagged by "notice", whose only value is "changed"; other entries are skipped.
  static BodyResult<AccountNotice> read_request(base::ByteView body);
  // The body must begin with 0x80; what follows is not looked at.
  static BodyResult<EmptyAnswer> read_response(base::ByteView body);
  static base::Bytes write_request(AccountNotice notice);
  static base::Bytes write_response(const EmptyAnswer& answer);
};

// The empty answer of every protocol that answers with nothing.
BodyResult<EmptyAnswer> read_empty_answer(base::ByteView body);
base::Bytes write_empty_answer();

// A notice is taken only from the peer configured as the account service, compared byte for
// byte (peer identities are at most 64 bytes); without one configured, from nobody. A notice
// that is not taken gets no answer.
bool notice_sender_allowed(base::ByteView sender, const std::optional<base::Bytes>& account_service);

}  // namespace korvane::peer_bodies
