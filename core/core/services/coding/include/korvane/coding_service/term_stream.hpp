// The tasks of a coding session's terminal stream. The viewing side opens the stream and sends
// its first record (the resume request) under the direction-0 key; the hosting side accepts the
// stream, waits at most 10 seconds for that record and opens it under the stream keys of the
// peer's pending attachments, the first that authenticates it naming the session. From then on
// both sides run alike: one task reads records (reads of up to 16 KiB) and reports each message,
// one writer task seals the messages queued for the stream (64 at most) and writes each record
// on its own.
//
// The tasks never touch the coding service's state: they report to its run loop as
// CodingStreamEvents, with sends that wait, so a reader slows down while the run loop is behind.
// The run loop reaches a stream only through its queue, with sends that never wait.
#pragma once

#include <korvane/coding-tools/wire.hpp>
#include <korvane/coding_service/term_record.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <async/mpsc.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvane::coding_stream {

using DeviceId = transport_quic::DeviceId;
using coding::WireMessage;

inline constexpr size_t kOutgoingQueue = 64;

// Which side of the stream an event comes from.
inline constexpr uint8_t kHostingRole = 0;  // a stream this device accepted
inline constexpr uint8_t kViewingRole = 1;  // a stream this device opened

struct StreamIncoming {
  p2p::StreamPtr stream;
};
struct StreamAttached {
  async::mpsc::Sender<WireMessage> queue;
};
struct StreamMessage {
  WireMessage message;
};
struct StreamEnded {};

struct CodingStreamEvent {
  std::string session_id;  // empty for StreamIncoming
  std::variant<StreamIncoming, StreamAttached, StreamMessage, StreamEnded> kind;
  uint64_t generation = 0;  // 0 for StreamIncoming
  DeviceId peer{};
  uint8_t role = kHostingRole;
};
using Events = async::mpsc::Sender<CodingStreamEvent>;

// A pending attachment of the peer that an accepted stream may belong to.
struct Candidate {
  std::string session_id;
  uint64_t generation = 0;
  base::SecretBytes stream_key;
};

// Reports every stream the listener accepts as StreamIncoming (hosting role), until the listener
// or the event channel ends.
asio::awaitable<void> accept_loop(transport_quic::LiveListener incoming, Events events);

// The hosting side of one accepted stream. A first record that is incomplete after 10 seconds of
// `clock`'s monotonic time, has an impossible length or opens under no candidate's key drops the
// stream (reset) without any event.
asio::awaitable<void> serve_incoming(std::vector<Candidate> candidates, p2p::StreamPtr stream, DeviceId peer,
                                     Events events, const base::Clock& clock = base::system_clock());

// The viewing side: opens the stream to the peer, sends `first` (the resume request) as its first
// record and runs it. Failing to open, seal or write that record is reported as StreamEnded.
asio::awaitable<void> open_to_laptop(transport_quic::TransportHandle transport, DeviceId peer, std::string session_id,
                                     uint64_t generation, base::SecretBytes stream_key, WireMessage first,
                                     Events events);

}  // namespace korvane::coding_stream
