// Error kinds of the peer-to-peer library.
#pragma once

#include <base/result.hpp>

#include <string_view>

namespace p2p {

enum class P2pError {
  truncated,          // input ended inside a value
  non_canonical,      // a varint or field not in its minimal / ordered form
  too_long,           // over a size limit
  bad_value,          // a field value outside what the format allows
  unknown_protocol,   // a multiaddr protocol code or name we do not know
  bad_text,           // text form that does not parse
  unsupported_key,    // a key type this library does not handle
  bad_key,            // key bytes that do not form a valid key
  bad_signature,      // a signature that does not verify
  bad_certificate,    // a certificate the libp2p TLS rules refuse
  peer_mismatch,      // the peer is not the one expected
  tls_failure,        // GnuTLS reported an error
  io_failure,         // a socket operation failed
  closed,             // the connection or stream is gone
  timed_out,          // a time limit expired
  refused,            // refused by a limit, the gate or the peer
  unsupported,        // the peer does not speak the protocol
  busy,               // a name is already registered, or a limit is reached
};
std::string_view error_text(P2pError e);

using Error = base::Error<P2pError>;
template <class T>
using Result = base::Result<T, Error>;

}  // namespace p2p
