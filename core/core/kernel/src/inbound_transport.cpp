// The transport's acknowledgement behind the inbound road's responder.
#include <korvane/kernel/inbound_transport.hpp>

#include <korvane/transport_quic/transport.hpp>

namespace korvane::kernel {
namespace {

class AckResponder final : public InboundResponder {
 public:
  explicit AckResponder(transport_quic::InboundAck ack) : ack_(std::move(ack)) {}
  std::chrono::nanoseconds time_limit() const override { return ack_.time_limit(); }
  // The acknowledgement is bounded by the same time limit the deadline was computed from.
  asio::awaitable<void> accept(core::Instant) override { (void)co_await ack_.acknowledge(); }
  void refuse() override { (void)ack_.reject(); }

 private:
  transport_quic::InboundAck ack_;
};

}  // namespace

InboundEnvelope from_transport(transport_quic::InboundEnvelopeRecord record) {
  InboundEnvelope out;
  out.envelope = std::move(record.envelope);
  out.peer = record.sender_device;
  if (record.connection)
    out.connection = router::SourceConnection{record.connection->connection_id, record.connection->device,
                                              record.connection->remote_ip.v6, record.connection->remote_ip.ip};
  out.responder = std::make_unique<AckResponder>(std::move(record.ack));
  return out;
}

}  // namespace korvane::kernel
