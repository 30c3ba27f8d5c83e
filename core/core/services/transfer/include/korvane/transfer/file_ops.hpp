// The transfer service's file system work: hashing an offered file in 1 MiB chunks, reading one
// chunk to serve it, writing received frames in place into a partial file, reading a chunk back to
// verify it, moving the finished file to a free name without ever replacing anything, removing
// files, and the display-safe form of an offered name.
//
// Every operation takes its inputs explicitly (paths, sizes, the expected identity of a source)
// and touches nothing else; interrupted system calls are repeated, every other failure ends the
// operation with its kind and closes the file. Partial files are opened without following a link
// at their name, created exclusively with mode 0600, and reused only when they are plainly ours;
// a landed file gets mode 0666 minus the process's file-creation mask.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::transfer_io {

inline constexpr uint32_t kChunkBytes = 1048576;
inline constexpr uint32_t kFrameBytes = 65536;
inline constexpr size_t kDisplayNameMaxBytes = 240;
inline constexpr size_t kKeptExtensionMaxBytes = 16;
inline constexpr int kFirstFreeNameNumber = 2;
inline constexpr int kLastFreeNameNumber = 999;

// The offer's `wrapped_transfer_key` field. Frames are sealed by the group messaging layer, so the
// wire format's key slot carries this fixed filler; it is never used as a key.
inline constexpr std::array<uint8_t, 32> kWrappedTransferKeyFiller{};

using ChunkHash = std::array<uint8_t, 32>;

// Outcome kinds; the numbers are the ones the service maps onto its events and controls.
enum class IoKind : uint8_t {
  Unprepared = 0,     // the file (or its folder, status or length) could not be opened or prepared
  WriteFailed = 1,    // writing or syncing failed
  Mismatch = 2,       // a chunk read back does not match its hash
  OutOfRange = 3,     // seeking or reading failed, a short file, or a frame outside the file
  Done = 4,           // written and durable, or the chunk matches
  SourceChanged = 5,  // the opened source is not the file that was offered, or changed meanwhile
};
std::string_view kind_text(IoKind k);

// What identifies an offered source file: recorded at offer time and compared with the status of
// the opened descriptor whenever the file is read again.
struct SourceIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const SourceIdentity&) const = default;
};

// The status of path, links followed (what an offer names is the file a link points to).
base::Result<SourceIdentity, IoKind> source_identity(const std::string& path);

// Number of chunks of a file of size bytes, or nothing when it does not fit in 32 bits.
std::optional<uint32_t> chunk_count(uint64_t size, uint32_t chunk_size);
// Length of chunk index of a file of size bytes (the last one holds the rest).
uint64_t chunk_length(uint64_t size, uint32_t chunk_size, uint32_t index);

// Reads exactly length bytes at index × chunk_size. With an identity, the opened descriptor must
// match it before and after reading (else SourceChanged) and no byte is returned otherwise.
base::Result<base::Bytes, IoKind> read_task(const std::string& path, uint32_t index, uint32_t chunk_size,
                                            uint64_t length,
                                            const std::optional<SourceIdentity>& identity = std::nullopt);
// The same chunk read straight into its frames of 64 KiB (the last one shorter; one empty frame
// for an empty chunk), under the same checks.
base::Result<std::vector<base::Bytes>, IoKind> read_frames(const std::string& path, uint32_t index,
                                                           uint32_t chunk_size, uint64_t length,
                                                           const std::optional<SourceIdentity>& identity);

// The BLAKE3 hash of every chunk in order, each chunk read through a fresh open. With an identity
// every open must match it, and a file that changes while it is hashed fails with SourceChanged.
base::Result<std::vector<ChunkHash>, IoKind> hash_chunks(
    const std::string& path, uint32_t chunk_size, uint64_t size,
    const std::optional<SourceIdentity>& identity = std::nullopt);

// When a written frame is made durable: after every frame, or once per chunk, after it has been
// read back and matched and before it is recorded as verified (sync_file). Either way a chunk
// recorded as verified is on disk.
enum class FrameSync : uint8_t { EachFrame, AtVerify };

// Writes one frame in place into the partial file, creating the file (and its folders) on first
// use with the file's full length. Returns Done, OutOfRange, WriteFailed or Unprepared.
IoKind write_frame(const std::string& partial_path, uint32_t chunk_index, uint32_t chunk_size, uint32_t frame_index,
                   uint64_t file_size, base::ByteView frame, FrameSync sync = FrameSync::EachFrame);

// Reads chunk index back from the partial file and compares its BLAKE3 hash. Returns Done,
// Mismatch, Unprepared or OutOfRange.
IoKind verify_chunk(const std::string& partial_path, uint32_t chunk_index, uint32_t chunk_size, uint64_t length,
                    const ChunkHash& expected);

// Flushes the partial file's data to the device: Done, Unprepared or WriteFailed.
IoKind sync_file(const std::string& partial_path);

enum class LandError : uint8_t {
  Unprepared = 0,  // the partial file is missing, not ours, or its mode could not be set
  NoFreeName = 1,  // the final name and all its numbered variants are taken
  MoveFailed = 2,  // the move itself failed
  NotRecorded = 3, // the name the file was to land under could not be recorded first
};
std::string_view error_text(LandError e);

// Called with the name the file is about to be moved to; false stops the landing.
using BeforeLanding = std::function<bool(const std::string& path)>;

// Moves the finished partial file to final_path or to its first free " (n)" variant (n = 2..999)
// and returns the path it now has. An existing name is never replaced, even one that appears while
// the move is under way. The file's mode becomes 0666 minus the file-creation mask first. A name
// found taken is passed over without a move; `before`, when given, hears each name the file is
// then moved to just before the move, so that a caller who records it always knows where the file
// went, even when the process ends right after the move.
base::Result<std::string, LandError> land_file(const std::string& partial_path, const std::string& final_path,
                                               const BeforeLanding& before = {});

// Done, or the system error's text; a path with a NUL byte fails without a system call.
base::Result<void, std::string> remove_file(const std::string& path);

// The display-safe form of an offered file name: control and invisible or direction-changing
// characters become "_", and a name over 240 bytes is cut, keeping an extension of up to 16 bytes.
std::string display_name(std::string_view name);

// True when the file starts with the 8-byte PNG signature.
bool is_png(const std::string& path);

// The process's file-creation mask, read without changing it.
uint32_t current_umask();

}  // namespace korvane::transfer_io
