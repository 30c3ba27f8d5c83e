#include <p2p/error.hpp>

namespace p2p {

std::string_view error_text(P2pError e) {
  switch (e) {
    case P2pError::truncated: return "input ends inside a value";
    case P2pError::non_canonical: return "value not in its canonical encoding";
    case P2pError::too_long: return "value over its size limit";
    case P2pError::bad_value: return "value outside the allowed range";
    case P2pError::unknown_protocol: return "unknown protocol";
    case P2pError::bad_text: return "text does not parse";
    case P2pError::unsupported_key: return "unsupported key type";
    case P2pError::bad_key: return "invalid key";
    case P2pError::bad_signature: return "signature does not verify";
    case P2pError::bad_certificate: return "certificate refused";
    case P2pError::peer_mismatch: return "peer is not the one expected";
    case P2pError::tls_failure: return "TLS failure";
    case P2pError::io_failure: return "socket failure";
    case P2pError::closed: return "closed";
    case P2pError::timed_out: return "timed out";
    case P2pError::refused: return "refused";
    case P2pError::unsupported: return "protocol not supported by the peer";
    case P2pError::busy: return "busy";
  }
  return "unknown error";
}

}  // namespace p2p
