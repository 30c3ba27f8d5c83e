// Whole reads of a file and whole writes to a blocking file descriptor; which failures of a
// listening socket's accept pass.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Writes every byte, going on after interrupted and partial writes; false when the descriptor
// refuses (an error or a write of nothing), with the rest unwritten.
bool write_all(int fd, const void* data, size_t size);
inline bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// The file's bytes, or nullopt when it cannot be opened or read or holds more than `limit`
// bytes. The open does not block on a FIFO or a device.
std::optional<std::string> read_file(const char* path, size_t limit = std::numeric_limits<size_t>::max());

// Whether an accept failure passes (a listener pauses briefly and accepts on): the peer gave up,
// an interruption, or the process or system is short of descriptors or memory for now.
bool transient_accept_error(int err);

}  // namespace base
