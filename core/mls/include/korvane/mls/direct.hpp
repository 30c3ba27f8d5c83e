// Direct messages between the two devices of a conversation and their delivery
// acknowledgements: the content requests that send a message, receive one (answering with a
// sealed acknowledgement) and apply a received acknowledgement. Repeats are answered from the
// store without MLS work.
#pragma once

#include <korvane/mls/service.hpp>

namespace korvane::mls_service {

inline constexpr size_t kMaxDirectBody = 65536;

struct SendDirectMessage {
  std::string body;
  base::Uuid conversation_id{};
  base::Uuid message_id{};
  base::Uuid nonce{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
};
struct ReceiveDirectMessage {
  base::Bytes envelope;
  base::Uuid ack_message_id{};
  base::Uuid ack_nonce{};
  int64_t now_ms = 0;
  int64_t ack_expires_at_ms = 0;
  DeviceId sender_device_id{};
};
struct ApplyDeliveryAck {
  base::Bytes envelope;
  int64_t now_ms = 0;
  DeviceId sender_device_id{};
};

struct DirectMessageSent {
  base::Bytes envelope;
  base::Uuid message_id{};
  bool repeated = false;
};
struct DirectMessageReceived {
  base::Bytes ack_envelope;
  base::Uuid message_id{};
  bool repeated = false;
};
struct DeliveryAckApplied {
  bool repeated = false;
  base::Uuid message_id{};
};

asio::awaitable<Result<DirectMessageSent>> send_direct_message(const Handle& h, const SendDirectMessage& r);
asio::awaitable<Result<DirectMessageReceived>> receive_direct_message(const Handle& h, const ReceiveDirectMessage& r);
asio::awaitable<Result<DeliveryAckApplied>> apply_delivery_ack(const Handle& h, const ApplyDeliveryAck& r);

asio::awaitable<Result<DirectMessageSent>> handle_send_direct(Device& d, const SendDirectMessage& r);
asio::awaitable<Result<DirectMessageReceived>> handle_receive_direct(Device& d, const ReceiveDirectMessage& r);
asio::awaitable<Result<DeliveryAckApplied>> handle_delivery_ack(Device& d, const ApplyDeliveryAck& r);

}  // namespace korvane::mls_service
