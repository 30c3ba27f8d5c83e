#include <korvane/coding_service/term_stream.hpp>

#include <korvane/live_stream/stream_io.hpp>

#include <async/task.hpp>
#include <async/time.hpp>

#include <array>
#include <memory>

namespace korvane::coding_stream {
namespace {

using coding::TermDirection;
using coding::TermKeyState;
using live_stream::StreamIo;

CodingStreamEvent event(const std::string& session_id, uint64_t generation, const DeviceId& peer, uint8_t role,
                        decltype(CodingStreamEvent::kind) kind) {
  return CodingStreamEvent{session_id, std::move(kind), generation, peer, role};
}

// Reports one event, waiting while the run loop's channel is full; false once it is closed. The
// callers hand over locals rather than temporaries made inside the co_await expression: with
// g++ 12 a queue sender built that way was released twice, closing the stream's queue at once.
asio::awaitable<bool> report(Events& events, const std::string& session_id, uint64_t generation, const DeviceId& peer,
                             uint8_t role, decltype(CodingStreamEvent::kind) kind) {
  CodingStreamEvent e = event(session_id, generation, peer, role, std::move(kind));
  auto sent = co_await events.send(std::move(e));
  co_return sent.has_value();
}

// One read of at most 16 KiB appended to the receive buffer; false once the stream ended.
asio::awaitable<bool> read_into(StreamIo& io, std::string& buffer) {
  std::array<uint8_t, coding::kTermReadSize> chunk;
  const size_t n = co_await io.read_some(chunk);
  if (n == 0) co_return false;
  buffer.append(reinterpret_cast<const char*>(chunk.data()), n);
  co_return true;
}

// The writer: seals each queued message and writes its record on its own. Stops when every
// sender of the queue is gone (after shutting the sending side down), at a message too large to
// seal, or at a write error; the key goes with the state, wiped.
asio::awaitable<void> seal_task(async::mpsc::Receiver<WireMessage> queue, std::shared_ptr<StreamIo> io,
                                TermKeyState sealing) {
  for (;;) {
    auto message = co_await queue.recv();
    if (!message) {
      io->close_write();
      co_return;
    }
    auto record = coding::term_record::seal(sealing, *message);
    if (!record) co_return;
    if (!co_await io->write(base::as_bytes(*record))) co_return;
  }
}

// Both sides once the stream is authenticated.
asio::awaitable<void> run(std::string session_id, uint64_t generation, DeviceId peer, uint8_t role, std::string buffer,
                          std::optional<WireMessage> first, TermKeyState opening, TermKeyState sealing,
                          std::shared_ptr<StreamIo> io, Events events) {
  auto [queue, queued] = async::mpsc::channel<WireMessage>(kOutgoingQueue);
  StreamAttached attached{std::move(queue)};
  if (!co_await report(events, session_id, generation, peer, role, std::move(attached))) {
    io->reset();
    co_return;
  }
  if (first) {
    StreamMessage opening_message{std::move(*first)};
    if (!co_await report(events, session_id, generation, peer, role, std::move(opening_message))) {
      io->reset();
      co_return;
    }
  }
  auto writer = async::spawn(co_await asio::this_coro::executor, seal_task(std::move(queued), io, std::move(sealing)));
  for (bool reading = true; reading;) {
    auto opened = coding::term_record::open(opening, buffer);
    if (auto* message = std::get_if<WireMessage>(&opened)) {
      StreamMessage got{std::move(*message)};
      if (!co_await report(events, session_id, generation, peer, role, std::move(got))) break;
    } else if (std::holds_alternative<coding::NeedMore>(opened)) {
      reading = co_await read_into(*io, buffer);
    } else {
      reading = false;
    }
  }

  writer.abort();
  (void)co_await writer.join();
  io->reset();
  StreamEnded end;
  (void)co_await report(events, session_id, generation, peer, role, end);
}

// Reads until the first record is whole (or refused), bytes checked against the wait's deadline
// as they arrive.
asio::awaitable<std::variant<coding::term_record::FirstRecord, coding::NeedMore, coding::TermRecordError>> first_record(
    coding::FirstRecordWait& wait, StreamIo& io, const base::Clock& clock) {
  std::array<uint8_t, coding::kTermReadSize> chunk;
  for (;;) {
    const size_t n = co_await io.read_some(chunk);
    if (n == 0) co_return coding::NeedMore{};
    auto r = wait.feed(base::ByteView(chunk.data(), n), clock.monotonic());
    if (!std::holds_alternative<coding::NeedMore>(r)) co_return r;
  }
}

}  // namespace

asio::awaitable<void> accept_loop(transport_quic::LiveListener incoming, Events events) {
  for (;;) {
    auto stream = co_await transport_quic::accept_live(incoming);
    if (!stream) co_return;
    StreamIncoming incoming_stream{std::move(stream->stream)};
    const std::string no_session;
    if (!co_await report(events, no_session, 0, stream->device, kHostingRole, std::move(incoming_stream))) co_return;
  }
}

asio::awaitable<void> serve_incoming(std::vector<Candidate> candidates, p2p::StreamPtr stream, DeviceId peer,
                                     Events events, const base::Clock& clock) {
  auto io = std::make_shared<StreamIo>(stream);
  std::vector<base::SecretBytes> keys;
  keys.reserve(candidates.size());
  for (const auto& c : candidates) keys.push_back(c.stream_key.clone());
  coding::FirstRecordWait wait(clock.monotonic(), std::move(keys));
  // The timer bounds a peer that sends nothing; the wait itself refuses a record completed late.
  const auto left = wait.deadline() - clock.monotonic();
  auto got = co_await async::with_timeout(first_record(wait, *io, clock), left);
  auto* first = got ? std::get_if<coding::term_record::FirstRecord>(&*got) : nullptr;
  if (!first) {
    io->reset();
    co_return;
  }
  const Candidate& match = candidates[first->candidate];
  auto sealing = coding::term_record::derive_state(match.stream_key.view(), TermDirection::to_phone);
  if (!sealing) {
    io->reset();
    co_return;
  }
  std::string session_id = match.session_id;
  const uint64_t generation = match.generation;
  candidates.clear();  // the other keys, wiped
  std::string rest = std::move(wait.buffer());
  std::optional<WireMessage> first_message = std::move(first->message);
  TermKeyState opening = std::move(first->opening);
  co_await run(std::move(session_id), generation, peer, kHostingRole, std::move(rest), std::move(first_message),
               std::move(opening), std::move(*sealing), std::move(io), std::move(events));
}

asio::awaitable<void> open_to_laptop(transport_quic::TransportHandle transport, DeviceId peer, std::string session_id,
                                     uint64_t generation, base::SecretBytes stream_key, WireMessage first,
                                     Events events) {
  auto ended = [&]() -> asio::awaitable<void> {
    StreamEnded end;
    (void)co_await report(events, session_id, generation, peer, kViewingRole, end);
  };
  auto stream = co_await transport_quic::open_live(transport, std::string(transport_quic::kTermProtocol), peer);
  if (!stream) co_return co_await ended();
  auto io = std::make_shared<StreamIo>(*stream);
  auto sealing = coding::term_record::derive_state(stream_key.view(), TermDirection::to_laptop);
  auto opening = coding::term_record::derive_state(stream_key.view(), TermDirection::to_phone);
  stream_key.clear();
  std::optional<std::string> record;
  if (sealing && opening) record = coding::term_record::seal(*sealing, first);
  if (!record || !co_await io->write(base::as_bytes(*record))) {
    io->reset();
    co_return co_await ended();
  }
  std::string empty_buffer;
  std::optional<WireMessage> no_first;
  co_await run(std::move(session_id), generation, peer, kViewingRole, std::move(empty_buffer), std::move(no_first),
               std::move(*opening), std::move(*sealing), std::move(io), std::move(events));
}

}  // namespace korvane::coding_stream
