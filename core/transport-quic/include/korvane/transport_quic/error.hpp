// The failure kinds of the peer transport. In a reply that carries "success or error" success is
// the value 10, which is why the kinds stop at 9.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <string_view>

namespace korvane::transport_quic {

enum class TransportError : uint8_t {
  Config = 0,           // the request needs something the configuration lacks or exceeds
  UnknownPeer = 1,      // no such trusted device, or a key that does not match its device id
  InvalidEnvelope = 2,  // the envelope does not decode or fails the admission rules
  Busy = 3,             // a full queue, too many exchanges, or the recipient refused
  Stopped = 4,          // the driver is gone or dropped the request
  Failed = 5,           // the exchange with the peer failed
  SecuritySetup = 6,    // the network node cannot be built
  ListenFailed = 7,     // no listen address can be opened
  TimedOut = 8,         // no answer within the operation's time limit
  Unsupported = 9,      // the peer does not speak the protocol
};
inline constexpr uint8_t kSuccessCode = 10;

std::string_view error_text(TransportError e);

template <class T>
using TransportResult = base::Result<T, TransportError>;

}  // namespace korvane::transport_quic
