// Live streams: a named stream of the node per live session, opened to a paired device or
// accepted from one, and the pairing service's join streams.
//
// A registration of a protocol that is already registered takes it over: the earlier listener's
// queue ends (its accept_live returns none) and new streams go to the new listener, since a
// service registers again each time it restarts.
#pragma once

#include <korvane/transport_quic/transport.hpp>

#include <memory>
#include <string>

namespace korvane::transport_quic {

inline constexpr std::string_view kAudioProtocol = "/korvane/audio/1";
inline constexpr std::string_view kMicProtocol = "/korvane/mic/1";
inline constexpr std::string_view kVideoProtocol = "/korvane/video/1";
inline constexpr std::string_view kScreenProtocol = "/korvane/screen/1";
inline constexpr std::string_view kInputProtocol = "/korvane/input/1";
inline constexpr std::string_view kTermProtocol = "/korvane/term/1";
inline constexpr std::string_view kJoinProtocol = "/korvane/join/1";
inline constexpr std::string_view kIntroduceProtocol = "/korvane/introduce/1";

// Incoming streams waiting for their listener; more are reset.
inline constexpr size_t kLiveQueue = 32;

struct LiveListener {
  async::mpsc::Receiver<p2p::StreamPtr> incoming;
  TransportHandle handle;
};

struct LiveStream {
  DeviceId device{};
  p2p::StreamPtr stream;
};

// A join stream and who opened it: a trusted device or an account member not yet trusted.
struct JoinStream {
  p2p::StreamPtr stream;
  PeerId peer;
  base::Bytes public_key;  // the libp2p encoding of the peer's Ed25519 key
};

asio::awaitable<TransportResult<std::optional<PeerId>>> lookup_peer(TransportHandle& handle, DeviceId device);
asio::awaitable<TransportResult<p2p::StreamPtr>> open_live(TransportHandle& handle, std::string protocol,
                                                           DeviceId device);
TransportResult<LiveListener> listen_live(TransportHandle& handle, std::string protocol);
inline TransportResult<LiveListener> listen_pairing(TransportHandle& handle) {
  return listen_live(handle, std::string(kJoinProtocol));
}
// The next stream from a trusted device; none once no more can arrive. Streams of other peers
// are closed.
asio::awaitable<std::optional<LiveStream>> accept_live(LiveListener& listener);
// The next join stream from a trusted device or an account member; none once no more can arrive.
asio::awaitable<std::optional<JoinStream>> accept_join_stream(LiveListener& listener);
// Opens a join stream to a peer: tries for 12 s, each try bounded by the reply time limit and
// followed by 250 ms of rest, with a fresh dial when none was made or the last is 4 s old.
asio::awaitable<TransportResult<p2p::StreamPtr>> open_join_stream(TransportHandle& handle, PeerId peer);

}  // namespace korvane::transport_quic
