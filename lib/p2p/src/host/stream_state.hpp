// The state behind a Stream: its negotiation, the bytes received and not yet delivered, and the
// bytes queued until the peer acknowledges them. The connection it lives on drives it.
#pragma once

#include <p2p/host.hpp>
#include <p2p/multistream.hpp>

#include "common.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace p2p {

namespace detail {
class Connection;
}

struct Stream::State {
  detail::Connection* conn = nullptr;  // null once the stream or its connection is gone
  ConnectionId conn_id = 0;
  PeerId peer;
  int64_t id = -1;
  bool outbound = false;
  std::string protocol;

  enum class Phase { negotiating, open, done } phase = Phase::negotiating;
  multistream::Reader ms;
  size_t ms_uncredited = 0;  // bytes fed to the negotiation reader, window not yet re-opened
  bool refuse = false;       // over the negotiation limit: dropped when first processed
  bool header_seen = false;
  bool raw = false;  // opened without negotiation
  std::vector<std::string> proposals;
  size_t proposal = 0;
  size_t na_sent = 0;
  detail::SteadyClock::time_point negotiation_deadline;
  std::function<void(Result<StreamPtr>)> open_cb;

  // Read side.
  base::Bytes rbuf;
  bool fin_in = false;
  bool reset_in = false;
  bool transport_closed = false;  // the transport is done with both directions
  bool end_delivered = false;
  bool paused = false;
  bool delivering = false;
  std::function<void(base::ByteView)> on_data;
  std::function<void(Result<void>)> on_end;

  // Write side: chunks stay until the peer acknowledges them.
  std::deque<base::Bytes> chunks;
  uint64_t chunk_base = 0;  // stream offset of chunks.front()[0]
  uint64_t queued = 0;      // stream offset after the last queued byte
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool write_closed = false;
  bool reset_out = false;
  size_t drain_low = 0;
  std::function<void()> drain_fn;

  size_t buffered() const { return static_cast<size_t>(queued - acked); }
  bool wants_send() const { return !reset_out && (sent < queued || (fin_wanted && !fin_sent)); }
  // Drops the acknowledged chunks once the peer has acknowledged up to offset.
  void acknowledge(uint64_t offset) {
    acked = std::max(acked, offset);
    while (!chunks.empty() && chunk_base + chunks.front().size() <= acked) {
      chunk_base += chunks.front().size();
      chunks.pop_front();
    }
  }
};

}  // namespace p2p
