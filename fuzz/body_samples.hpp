// The valid bodies the body fuzz targets edit, one list per reader; the seed writer
// (fuzz/tools/seeds.cpp) writes the same bodies into the seed corpora.
#pragma once

#include <korvane/peer_bodies/envelope.hpp>
#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/sign_in.hpp>
#include <korvane/peer_bodies/notice.hpp>

#include <base/bytes.hpp>

#include <vector>

namespace korvane::peer_bodies {

// Envelopes of 64 elements and more reach the request reader's block reading: one whole block
// that ends on a two-byte element at the body's end, and one heavy in 24 whose runs cross the
// blocks' edges. The first again in a map of two entries (an unknown one after it), whose even
// first byte has the target take it as it is, so that libFuzzer's own mutations work on it.
inline base::Bytes block_envelope() {
  base::Bytes e(64);
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i % 24);
  e.back() = 200;
  return e;
}
inline base::Bytes envelope_heavy_in_24() {
  base::Bytes e(200);
  for (size_t i = 0; i < e.size(); ++i) e[i] = i % 7 < 4 ? 24 : static_cast<uint8_t>(i * 37);
  return e;
}

inline base::Bytes with_unknown_entry(base::Bytes one_entry) {
  one_entry[0] = 0xa2;
  one_entry.insert(one_entry.end(), {0x61, 'x', 0x00});
  return one_entry;
}

inline const std::vector<base::Bytes>& envelope_body_samples() {
  static const std::vector<base::Bytes> s = {
      EnvelopeCodec::write_request({{0x05, 0x18, 0xff, 0x00}}),
      EnvelopeCodec::write_response({{1, 2, 3, 24, 25, 255}, true}),
      EnvelopeCodec::write_request({block_envelope()}),
      EnvelopeCodec::write_request({envelope_heavy_in_24()}),
      with_unknown_entry(EnvelopeCodec::write_request({block_envelope()})),
  };
  return s;
}

inline const std::vector<base::Bytes>& account_body_samples() {
  static const std::vector<base::Bytes> s = {
      AccountCodec::write_request({AccountRequest::RemoveDevice{"p"}}),
      AccountCodec::write_request({AdminRequest{AdminRequest::SetRole{"e", AccountRole::admin}}}),
      AccountCodec::write_response({AccountStatus{true, "e", AccountRole::user, 3, "a", 1, 2, {Member{"p", DevicePlatform::linux, 3}}}}),
      AccountCodec::write_response({AccountResponse::Devices{{DeviceEntry{"p", DevicePlatform::android, 1, true}}}}),
      AccountCodec::write_response({AccountResponse::Accounts{{AccountEntry{"e", AccountRole::support, true, 1, 2}}}}),
      AccountCodec::write_response({AccountResponse::Audit{{AuditEntry{1, "a", "b", "c"}}}}),
      AccountCodec::write_response({AccountResponse::Versions{{VersionCount{DevicePlatform::other, "v", 1}}}}),
  };
  return s;
}

inline const std::vector<base::Bytes>& sign_in_body_samples() {
  static const std::vector<base::Bytes> s = {
      SignInCodec::write_request({{SignInProof::GoogleIdToken{"t"}}, "s", DevicePlatform::linux, std::nullopt}),
      SignInCodec::write_request({{SignInProof::GoogleCode{"c", "v", "u"}}, "s", DevicePlatform::other, "k"}),
      SignInCodec::write_response({AccountStatus{true, std::nullopt, AccountRole::admin, 1, std::nullopt, 0, 9, {}}}),
      SignInCodec::write_response({SignInResponse::Error{"removed"}}),
  };
  return s;
}

inline const std::vector<base::Bytes>& notice_body_samples() {
  static const std::vector<base::Bytes> s = {
      AccountNoticeCodec::write_request(AccountNotice::changed),
  };
  return s;
}

}  // namespace korvane::peer_bodies
