// The input state that the shown side of a mirror session shares with its platform: the gesture
// recogniser behind a mutex, a closed flag, and a condition variable that every user notifies
// after it released the mutex, so that the platform's consumer of the action queue wakes up.
//
// The session's input reader feeds it; the platform's input host takes the queued actions (and
// sets the recogniser's status flags) under the same mutex. Once closed, nothing more is fed.
#pragma once

#include <korvane/input/gesture.hpp>
#include <korvane/input/sealed.hpp>

#include <base/clock.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane::input {

struct InputShared {
  InputShared(const base::Clock& clock, GestureRecogniser initial)
      : clock(clock), started(clock.monotonic()), recogniser(std::move(initial)) {}

  const base::Clock& clock;
  const std::chrono::steady_clock::time_point started;
  std::mutex lock;
  GestureRecogniser recogniser;  // under lock
  bool closed = false;           // under lock
  std::condition_variable wakeup;
};

// Feeds one record stamped with the milliseconds since the state's start; pointer_state without
// feeding once the state is closed.
GestureOutcome feed_gesture(InputShared& shared, const input_wire::InputRecord& record);
// Releases every held pointer and key.
void release_all(InputShared& shared);
// Releases everything and marks the state closed.
void close(InputShared& shared);
// The recogniser's three status flags.
input_wire::InputStatus status_flags(InputShared& shared);

}  // namespace korvane::input
