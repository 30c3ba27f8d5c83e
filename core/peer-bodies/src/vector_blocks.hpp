// The envelope reader's two ways of reading a definite vector: whole 64-byte blocks of the body
// at a time with SSE2 while at least 64 elements and 64 bytes remain, the rest element by
// element. Both must give the same answer for every body, so tests and the fuzz target read each
// body both ways.
#pragma once

namespace korvane::peer_bodies::detail {

// Whether the block reading is used (the default where the processor has SSE2); off, every
// element is read on its own. Process-wide; for tests and the fuzz target.
void read_vectors_by_blocks(bool on);

}  // namespace korvane::peer_bodies::detail
