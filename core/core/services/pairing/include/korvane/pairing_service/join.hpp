// The join flow between devices the peer transport already reaches, over one "/korvane/join/1"
// stream: the inviting side opens the stream and writes a fresh invitation without endpoints as
// its first frame (two bytes of big-endian length, 1 to 2048, then the encoding); the joining
// side checks that the invitation is the stream peer's own and accepts it. The pairing workflow
// then runs on the same stream in its own 4-byte-length frames.
#pragma once

#include <korvane/pairing-transport/frames.hpp>
#include <korvane/pairing_service/engine.hpp>
#include <korvane/pairing_service/tcp.hpp>

#include <p2p/host.hpp>

#include <functional>

namespace korvane::pairing_service {

inline constexpr size_t kMaxInviteFrame = 2048;
inline constexpr auto kJoinOpenLimit = std::chrono::seconds(15);
inline constexpr auto kInviteFrameLimit = std::chrono::seconds(15);
inline constexpr auto kIntroductionReadLimit = std::chrono::seconds(5);

// A frame channel over a peer stream: bytes arrive through the stream's reader into a queue;
// reads take exactly what they need within their time limit and the channel's signal.
class StreamChannel final : public pairing_transport::FrameChannel {
 public:
  StreamChannel(p2p::StreamPtr stream, pairing_transport::Sleeper& sleeper,
                std::shared_ptr<pairing_transport::CancelSignal> cancel);
  ~StreamChannel() override;
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  // Exactly n bytes: ReadFailed when the stream ended first, TimedOut, or Cancelled.
  asio::awaitable<base::Result<base::Bytes, pairing_transport::FrameFailure>> read_exact(
      size_t n, std::chrono::milliseconds limit);
  asio::awaitable<base::Result<base::Bytes, pairing_transport::FrameFailure>> read_frame(
      std::chrono::milliseconds limit) override;
  asio::awaitable<base::Result<void, pairing_transport::FrameFailure>> write_frame(
      base::ByteView payload, std::chrono::milliseconds limit) override;
  bool write_raw(base::ByteView bytes) { return stream_->write(bytes); }
  // Reads until the peer ends the stream, keeping its first max bytes; none when the stream
  // failed, the limit passed first or the signal was raised.
  asio::awaitable<std::optional<base::Bytes>> read_to_end(size_t max, std::chrono::milliseconds limit);

 private:
  struct Inbox;
  p2p::StreamPtr stream_;
  pairing_transport::Sleeper& sleeper_;
  std::shared_ptr<pairing_transport::CancelSignal> cancel_;
  std::shared_ptr<Inbox> inbox_;
};

// The invitation frame: its length checked before anything else is read.
base::Result<base::Bytes, Reason> invite_frame(const pairing_wire::PairingInvite& invite);

struct JoinDeps {
  SessionDeps session;
  std::function<asio::awaitable<base::Result<p2p::StreamPtr, int>>(PeerId)> open_join_stream;
};

// The inviting side toward the candidates in order (at most 15 s each). A candidate that is not
// introduced waits for the user's decision.
asio::awaitable<Outcome> run_join_inviter(AttemptContext ctx, JoinDeps deps, JoinInviterFlow flow);
// The joining side on an accepted stream from the peer.
asio::awaitable<Outcome> run_join_joiner(AttemptContext ctx, JoinDeps deps, p2p::StreamPtr stream, PeerId peer);

}  // namespace korvane::pairing_service
