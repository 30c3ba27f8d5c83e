// A record of the peer transport's inbound queue as the inbound road takes it.
#pragma once

#include <korvane/kernel/inbound_actions.hpp>

namespace korvane::transport_quic {
struct InboundEnvelopeRecord;
}

namespace korvane::kernel {

// The envelope and its sender, with the transport's acknowledgement as the responder.
InboundEnvelope from_transport(transport_quic::InboundEnvelopeRecord record);

}  // namespace korvane::kernel
