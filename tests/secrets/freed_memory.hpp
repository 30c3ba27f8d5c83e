// A record of what freed heap blocks held. This test binary replaces the global operator new and
// operator delete: while armed, every block given back through operator delete is copied, as it
// is at that moment, into a fixed arena, so a test can look afterwards for a secret or a plaintext
// that was freed without being wiped. No other binary links the replacement.
#pragma once

#include <base/bytes.hpp>

#include <cstddef>

namespace freed_memory {

// Starts recording (forgetting what an earlier window recorded).
void arm();
// Stops recording.
void disarm();
// True when the arena ran out of room during the last window (the record is then incomplete).
bool overflowed();
// How many blocks were recorded in the last window.
size_t blocks();
// True when `marker` occurs in one of the blocks recorded in the last window.
bool holds(base::ByteView marker);

// Arms for the lifetime of the object.
struct Armed {
  Armed() { arm(); }
  ~Armed() { disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace freed_memory
