// Path check, stream resume and the mirror input gate.
#include <korvane/core/live_media.hpp>

#include <limits>

namespace korvane::resume {

bool path_allows(const std::vector<transport::ConnectionInfo>& connections, const MediaSession& session) {
  for (const auto& c : connections) {
    if (c.device != session.peer) continue;
    switch (c.path) {
      case transport::PathKind::LocalNetwork: return true;
      case transport::PathKind::Tailnet:
      case transport::PathKind::Direct: return !session.local_only;
      case transport::PathKind::Relayed: return false;
    }
    return false;
  }
  return false;
}

asio::awaitable<bool> check_peer_path(const MediaSession& session, transport::TransportHandle& transport) {
  auto info = co_await transport.connection_info();
  if (!info) co_return false;
  co_return path_allows(*info, session);
}

}  // namespace korvane::resume

namespace korvane::core_services {

std::string_view live_protocol(resume::MediaKind kind) {
  switch (kind) {
    case resume::MediaKind::speaker: return "/korvane/audio/1";
    case resume::MediaKind::microphone: return "/korvane/mic/1";
    case resume::MediaKind::webcam: return "/korvane/video/1";
    case resume::MediaKind::mirror: return "/korvane/screen/1";
  }
  return "/korvane/audio/1";
}

asio::awaitable<transport::TransportResult<transport::LiveStream>> resume_task(const resume::MediaSession& session,
                                                                               transport::TransportHandle& transport) {
  co_return co_await transport.open_live(session.peer, std::string(live_protocol(session.kind)));
}

}  // namespace korvane::core_services

namespace korvane::mirror_input {

uint8_t feed_gesture(MirrorInputGate& gate, std::vector<PointerSample> samples) {
  auto now = gate.clock.monotonic();
  uint64_t elapsed = 0;
  if (now > gate.started) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - gate.started).count();
    elapsed = static_cast<uint64_t>(ms);
  }
  uint8_t result;
  {
    std::lock_guard guard(gate.lock);
    if (gate.closed) {
      samples.clear();
      result = gate_closed;
    } else {
      result = gate.state->gesture_step(elapsed, std::move(samples));
    }
  }
  gate.wakeup.notify_all();
  return result;
}

void release_all(MirrorInputGate& gate) {
  {
    std::lock_guard guard(gate.lock);
    gate.state->gesture_release_all();
  }
  gate.wakeup.notify_all();
}

void close(MirrorInputGate& gate) {
  {
    std::lock_guard guard(gate.lock);
    gate.state->gesture_release_all();
    gate.closed = true;
  }
  gate.wakeup.notify_all();
}

}  // namespace korvane::mirror_input
