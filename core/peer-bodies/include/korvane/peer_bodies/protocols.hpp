// The request-response protocols whose bodies these codecs carry, and the settings the
// transport gives each when it builds its protocol table: body limits (the request limit bounds
// what a responder reads, the response limit what a requester reads), the time-out of one
// exchange, the exchanges open at once per connection and the direction the daemon uses.
#pragma once

#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/envelope.hpp>
#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/sign_in.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::peer_bodies {

inline constexpr std::string_view kEnvelopeProtocol = "/korvane/envelope/1";
inline constexpr std::string_view kUnlockProtocol = "/korvane/unlock/1";
inline constexpr std::string_view kAccountProtocol = "/korvane/account/1";
inline constexpr std::string_view kSignInProtocol = "/korvane/sign-in/1";
inline constexpr std::string_view kAccountNoticeProtocol = "/korvane/account-notice/1";

enum class Direction : uint8_t {
  both,           // the daemon sends requests and answers them
  outbound_only,  // only sends: the protocol is not offered to inbound streams
  inbound_only,   // only answers: the daemon never sends on it
};

struct ProtocolSettings {
  std::string_view name;
  size_t max_request;
  size_t max_response;
  std::chrono::milliseconds timeout;  // zero: the transport's request time-out setting (10 s)
  size_t max_concurrent;
  Direction direction;
};

inline constexpr ProtocolSettings kProtocols[] = {
    {kEnvelopeProtocol, EnvelopeCodec::kMaxRequest, EnvelopeCodec::kMaxResponse, std::chrono::milliseconds(0), 100,
     Direction::both},
    {kUnlockProtocol, EnvelopeCodec::kMaxRequest, EnvelopeCodec::kMaxResponse, std::chrono::milliseconds(0), 100,
     Direction::both},
    {kAccountProtocol, AccountCodec::kMaxRequest, AccountCodec::kMaxResponse, std::chrono::seconds(30), 100,
     Direction::outbound_only},
    {kSignInProtocol, SignInCodec::kMaxRequest, SignInCodec::kMaxResponse, std::chrono::seconds(30), 100,
     Direction::outbound_only},
    {kAccountNoticeProtocol, AccountNoticeCodec::kMaxRequest, AccountNoticeCodec::kMaxResponse, std::chrono::seconds(10),
     100, Direction::inbound_only},
};

}  // namespace korvane::peer_bodies
