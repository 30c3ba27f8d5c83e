// SQLite's heap on memory that the kernel never swaps out, taken once instead of per allocation.
//
// With memory security on, SQLCipher locks every block SQLite allocates into memory and unlocks
// it when the block is freed; on the C heap each of those calls changes the process's mappings,
// and an admission of one inbound envelope makes dozens of them. Installed before SQLite starts,
// this heap hands SQLite blocks from secret-memory mappings (memfd_secret): their pages are
// unevictable from the start and out of the kernel's direct map, SQLCipher's lock and unlock
// calls leave such a mapping as it is, and SQLCipher still wipes every block it frees. Where the
// kernel offers no secret memory the heap is not installed; when the locked-memory limit stops
// it from growing, or a block is larger than its largest class, the block comes from the C heap
// as before. Storage internal.
#pragma once

#include <cstddef>

namespace korvane::storage::locked_heap {

// Makes this heap SQLite's allocator, once per process and before SQLite is initialized; false
// when it was not installed (no secret memory, or SQLite already running on another one).
bool install();

// Whether install() put this heap in place.
bool installed();

// The heap's operations, for tests; blocks from `allocate` go back through `release`.
void* allocate(int bytes);
void release(void* block);
void* reallocate(void* block, int bytes);
int usable_size(void* block);
int round_up(int bytes);
// Whether the block lies in secret memory (false for one taken from the C heap).
bool in_secret_memory(const void* block);

}  // namespace korvane::storage::locked_heap
