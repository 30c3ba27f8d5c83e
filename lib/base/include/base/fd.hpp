// Whole writes to a blocking file descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Writes every byte, going on after interrupted and partial writes; false when the descriptor
// refuses (an error or a write of nothing), with the rest unwritten.
bool write_all(int fd, const void* data, size_t size);
inline bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

}  // namespace base
