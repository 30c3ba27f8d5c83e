// The one failure of the peer request-response bodies: a body that does not decode.
//
// A body that ends inside its data item (an empty body too) is an unexpected end; a malformed
// item or one nested deeper than 256 levels is invalid data; a refusal at the message level (a
// missing, repeated or unknown tag or field, a value of the wrong kind or out of range) is
// refused, with the reader's message as the cause. Messages enclose names and values in grave
// accents: "missing field `result`". The messages never leave the process.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::peer_bodies {

enum class BodyFailure : uint8_t {
  unexpected_end,  // the body ends inside its data item
  invalid_data,    // not a well-formed data item, or nested too deeply
  refused,         // well formed, but not the message expected
};
std::string_view error_text(BodyFailure f);
using BodyError = base::Error<BodyFailure>;

template <class T>
using BodyResult = base::Result<T, BodyError>;

}  // namespace korvane::peer_bodies
