// Live media support shared by the speaker, microphone, webcam and mirror services: whether a
// session's stream may run over the peer's current path, reopening a session's stream, and the
// lock-protected gate through which mirror input reaches the gesture recogniser.
#pragma once

#include <korvane/core/deps/transport.hpp>

#include <base/clock.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace korvane::resume {

enum class MediaKind : uint8_t { speaker, microphone, webcam, mirror };

struct MediaSession {
  wire::DeviceId peer;
  bool local_only = false;
  MediaKind kind = MediaKind::speaker;
};

// The rule on a connection list: the first entry for the peer decides; LocalNetwork passes,
// Tailnet and Direct pass unless the session is local-only, Relayed never passes.
bool path_allows(const std::vector<transport::ConnectionInfo>& connections, const MediaSession& session);

// Asks the transport for its connections and applies path_allows; a failed request is false.
asio::awaitable<bool> check_peer_path(const MediaSession& session, transport::TransportHandle& transport);

}  // namespace korvane::resume

namespace korvane::core_services {

// The live protocol of a media kind.
std::string_view live_protocol(resume::MediaKind kind);

// Opens the session's live stream again; the transport's failure is returned unchanged.
asio::awaitable<transport::TransportResult<transport::LiveStream>> resume_task(const resume::MediaSession& session,
                                                                               transport::TransportHandle& transport);

}  // namespace korvane::core_services

namespace korvane::mirror_input {

// One pointer sample of the phone's touch input.
struct PointerSample {
  uint32_t pointer = 0;
  uint8_t action = 0;
  float x = 0;
  float y = 0;
};

// The gesture recogniser of the mirror service (its state and its output queue).
class GestureRecognizer {
 public:
  virtual ~GestureRecognizer() = default;
  // Takes a batch of samples at `elapsed_ms` since the gate's start; returns a result code.
  virtual uint8_t gesture_step(uint64_t elapsed_ms, std::vector<PointerSample> samples) = 0;
  // Queues a release record for every pointer still down.
  virtual void gesture_release_all() = 0;
};

inline constexpr uint8_t gate_closed = 5;

struct MirrorInputGate {
  MirrorInputGate(const base::Clock& clock, std::unique_ptr<GestureRecognizer> recognizer)
      : clock(clock), started(clock.monotonic()), state(std::move(recognizer)) {}

  const base::Clock& clock;
  const std::chrono::steady_clock::time_point started;
  std::mutex lock;
  std::unique_ptr<GestureRecognizer> state;  // under lock
  bool closed = false;                       // under lock
  std::condition_variable wakeup;            // notified after every change, outside the lock
};

uint8_t feed_gesture(MirrorInputGate& gate, std::vector<PointerSample> samples);
void release_all(MirrorInputGate& gate);
void close(MirrorInputGate& gate);

}  // namespace korvane::mirror_input
