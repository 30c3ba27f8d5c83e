#include <korvane/input/shared.hpp>

namespace korvane::input {

GestureOutcome feed_gesture(InputShared& shared, const input_wire::InputRecord& record) {
  GestureOutcome outcome = GestureOutcome::pointer_state;
  {
    std::lock_guard guard(shared.lock);
    if (!shared.closed) {
      const auto elapsed = shared.clock.monotonic() - shared.started;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      outcome = gesture_step(shared.recogniser, ms < 0 ? 0 : uint64_t(ms), record);
    }
  }
  shared.wakeup.notify_all();
  return outcome;
}

void release_all(InputShared& shared) {
  {
    std::lock_guard guard(shared.lock);
    gesture_release_all(shared.recogniser);
  }
  shared.wakeup.notify_all();
}

void close(InputShared& shared) {
  {
    std::lock_guard guard(shared.lock);
    gesture_release_all(shared.recogniser);
    shared.closed = true;
  }
  shared.wakeup.notify_all();
}

input_wire::InputStatus status_flags(InputShared& shared) {
  input_wire::InputStatus status;
  {
    std::lock_guard guard(shared.lock);
    status = {shared.recogniser.locked, shared.recogniser.typing, shared.recogniser.third_flag};
  }
  shared.wakeup.notify_all();
  return status;
}

}  // namespace korvane::input
