// The input stream of a mirror session with control. The viewer opens it, writes the 16-byte
// session id, then its window's input records, each sealed alone; the shown side answers on the
// same stream with sealed status records (locked, typing and a third flag) every time they change
// and at least every 2 s. The shown side admits each record through its buckets before opening
// it and hands it to the gesture recogniser of the session's input state; anything malformed,
// replayed, unauthentic or over the rate ends the stream, and every held pointer and key is
// released first. There is no resume: an input stream that ended stays ended for the session.
#pragma once

#include <korvane/mirror_service/live.hpp>

#include <korvane/input/shared.hpp>

#include <memory>

namespace korvane::mirror_service {

inline constexpr auto kStatusInterval = std::chrono::milliseconds(200);
inline constexpr auto kStatusRepeat = std::chrono::seconds(2);

// The session key with the third (input records) and fourth (status records) salt. Each task
// takes its own copy and wipes it when it ends.
struct InputChannel {
  base::SecretBytes key;  // 32 bytes
  uint32_t input_salt = 0;
  uint32_t status_salt = 0;
};

struct ViewerInputArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  async::mpsc::Receiver<base::Bytes> records;  // the window's records, type byte first
  InputChannel channel;
  std::shared_ptr<hosts::MirrorWindowHandle> window;
  const base::Clock* clock = nullptr;
};

// The viewer's sender of input records (with its status reader, which passes each status to the
// window). Ends when the window's queue closes, a write fails, or the status reader ends.
asio::awaitable<void> send_events(ViewerInputArgs args);

struct ShownInputArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  std::shared_ptr<input::InputShared> state;
  InputChannel channel;
  const base::Clock* clock = nullptr;
};

// How the shown side's reader ended: `silent` when the stream named another session (nothing was
// held, nothing is reported); otherwise control ended.
struct InputEnd {
  bool silent = false;
};

// The shown side's reader of input records (with its status writer).
asio::awaitable<InputEnd> receive_events(ShownInputArgs args);

}  // namespace korvane::mirror_service
