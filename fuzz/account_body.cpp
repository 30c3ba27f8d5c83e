// Account request and response readers (administration family included): never crash, and
// whatever they accept writes back to a body that reads to the same value.
#include <korvane/peer_bodies/account.hpp>

#include "body_mutation.hpp"

#include <cstdlib>

using namespace korvane::peer_bodies;

static const std::vector<base::Bytes>& samples() {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
  const base::Bytes input = mutated_body(raw, raw_size, samples());
  const uint8_t* data = input.data();
  size_t size = input.size();
  base::ByteView body(data, size);
  if (auto r = AccountCodec::read_request(body)) {
    auto again = AccountCodec::read_request(AccountCodec::write_request(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  if (auto r = AccountCodec::read_response(body)) {
    auto again = AccountCodec::read_response(AccountCodec::write_response(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  return 0;
}
