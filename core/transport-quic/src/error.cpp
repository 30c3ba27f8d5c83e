/*
 * Maps transport error codes to fixed English phrases; the returned views point at string
 * literals, so they stay valid for the whole run and nobody has to free them.
 */
#include <korvane/transport_quic/error.hpp>

namespace korvane::transport_quic {

std::string_view error_text(TransportError e) {
  switch (e) {
    case TransportError::Config: return "the transport configuration does not allow this";
    case TransportError::UnknownPeer: return "unknown peer";
    case TransportError::InvalidEnvelope: return "invalid envelope";
    case TransportError::Busy: return "transport busy";
    case TransportError::Stopped: return "transport stopped";
    case TransportError::Failed: return "peer exchange failed";
    case TransportError::SecuritySetup: return "network node cannot be built";
    case TransportError::ListenFailed: return "no listen address could be opened";
    case TransportError::TimedOut: return "timed out";
    case TransportError::Unsupported: return "peer does not support the protocol";
  }
  // Reached when the value matches no case, such as an integer cast to the enum.
  return "unknown transport error";
}

}  // namespace korvane::transport_quic
