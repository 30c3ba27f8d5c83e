// Chunk hashing against b3sum, frames written into partial files and read back, the partial-file
// reuse rule against planted names, source identity, a full disk, and the display-safe names.
#include "support.hpp"

#include <korvane/transfer/file_ops.hpp>

#include <base/bytes.hpp>
#include <crypto/blake3.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace korvane::transfer_io {
namespace {

using transfer_test::exists;
using transfer_test::mode_of;
using transfer_test::random_bytes;
using transfer_test::read_file;
using transfer_test::shell;
using transfer_test::TempDir;
using transfer_test::write_file;

// The sizes cover no chunk, a one-byte chunk, exactly one chunk, a chunk with one byte after it,
// and 2,500,000 bytes, which make two full chunks and a last one of 402,848 bytes.
constexpr uint64_t kSizes[] = {0, 1, kChunkBytes, kChunkBytes + 1, 2500000};

// Writes every frame of data into the partial file in the order given by the chunk indices.
void write_all_frames(const std::string& partial, base::ByteView data, FrameSync sync = FrameSync::EachFrame) {
  // chunk_count gives an optional, empty when the count does not fit 32 bits. A size of 0 gives 0
  // chunks, so the helper then writes nothing and the caller must create the partial itself.
  uint32_t chunks = *chunk_count(data.size(), kChunkBytes);
  for (uint32_t c = 0; c < chunks; ++c) {
    uint64_t len = chunk_length(data.size(), kChunkBytes, c);
    for (uint32_t f = 0; uint64_t{f} * kFrameBytes < len; ++f) {
      uint64_t start = uint64_t{c} * kChunkBytes + uint64_t{f} * kFrameBytes;
      // The last frame of a chunk takes what is left. The 402,848-byte chunk fills six frames of
      // 65,536 bytes and leaves 9,632 for the seventh.
      size_t n = static_cast<size_t>(std::min<uint64_t>(kFrameBytes, len - uint64_t{f} * kFrameBytes));
      // A failed ASSERT returns from this helper, not from the test that called it, so the calling
      // test still runs its later checks.
      ASSERT_EQ(write_frame(partial, c, kChunkBytes, f, data.size(), data.subspan(start, n), sync), IoKind::Done);
    }
  }
}

TEST(ChunkHashes, EqualB3sumOverOneMebibytePieces) {
  // A missing b3sum fails the test instead of skipping it, so the comparison cannot drop out
  // unnoticed.
  ASSERT_TRUE(shell("command -v b3sum >/dev/null")) << "b3sum is not installed (scripts/packages.txt)";
  for (uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    TempDir dir;
    auto data = random_bytes(size, static_cast<uint32_t>(size));
    write_file(dir / "source", data);
    auto hashes = hash_chunks(dir / "source", kChunkBytes, size);
    ASSERT_TRUE(hashes);
    ASSERT_EQ(hashes->size(), *chunk_count(size, kChunkBytes));
    // Four-letter suffixes make the sorted piece names follow the order in the file. An empty
    // source gives split nothing to write, so the loop prints nothing, which matches the empty
    // list of hashes.
    auto expected = shell("cd '" + dir.path() + "' && mkdir pieces && split -b 1048576 -a 4 source pieces/p. && "
                          "for p in $(ls pieces | sort); do b3sum --no-names pieces/$p; done");
    ASSERT_TRUE(expected);
    std::string ours;
    // One hex line per hash is the form b3sum prints with --no-names, so comparing the two strings
    // checks the order of the chunks as well as their hashes.
    for (const auto& h : *hashes) ours += base::hex_encode(h) + "\n";
    EXPECT_EQ(ours, *expected);
  }
}

TEST(ChunkHashes, ChunkCountsAndLengthsAtTheBoundaries) {
  EXPECT_EQ(chunk_count(0, kChunkBytes), 0u);
  EXPECT_EQ(chunk_count(kChunkBytes, kChunkBytes), 1u);
  EXPECT_EQ(chunk_count(kChunkBytes + 1, kChunkBytes), 2u);
  EXPECT_EQ(chunk_length(kChunkBytes + 1, kChunkBytes, 1), 1u);
  // This size is 4,294,967,295 chunks of two bytes and one more byte, so it needs 2^32 chunks, one
  // more than a uint32_t can count.
  EXPECT_EQ(chunk_count(uint64_t{UINT32_MAX} * 2 + 1, 2), std::nullopt);
  // A file that would need 2^32 chunks is refused before anything is read.
  EXPECT_EQ(hash_chunks("/nonexistent", 1, uint64_t{1} << 32).error(), IoKind::OutOfRange);
}

TEST(ChunkHashes, AShortOrMissingFileFailsWithItsKind) {
  TempDir dir;
  write_file(dir / "short", random_bytes(100, 1));
  // The caller states the size it expects. One byte more than the file holds is an error, not a
  // hash over the bytes that are there.
  EXPECT_EQ(hash_chunks(dir / "short", kChunkBytes, 101).error(), IoKind::OutOfRange);
  EXPECT_EQ(hash_chunks(dir / "missing", kChunkBytes, 1).error(), IoKind::Unprepared);
  // Asking for zero bytes is a success with an empty result, so callers need no special case for
  // an empty file.
  EXPECT_EQ(read_task(dir / "short", 0, kChunkBytes, 0)->size(), 0u);
}

// A chunk read into its frames: 64 KiB each but the last, one empty frame for an empty chunk,
// together the chunk's bytes; a chunk past the file's end is refused.
TEST(ChunkFrames, AChunkIsReadIntoItsFramesInOrder) {
  TempDir dir;
  const std::string src = dir / "src";
  // The source has two chunks and the loop reads from the second, so a read that ignored the
  // chunk's offset would return the first chunk's bytes and fail the comparison.
  auto data = random_bytes(2 * kChunkBytes, 5);
  write_file(src, data);
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{kFrameBytes}, uint64_t{kFrameBytes} + 1,
                          uint64_t{kChunkBytes}}) {
    SCOPED_TRACE(length);
    auto frames = read_frames(src, 1, kChunkBytes, length, std::nullopt);
    ASSERT_TRUE(frames);
    // The count is rounded up and is at least one: 65,537 bytes give two frames, and 0 bytes give
    // one empty frame.
    ASSERT_EQ(frames->size(), std::max<uint64_t>(1, (length + kFrameBytes - 1) / kFrameBytes));
    base::Bytes joined;
    for (size_t f = 0; f < frames->size(); ++f) {
      // The subtraction is unsigned. It cannot wrap because the count asserted above keeps f *
      // kFrameBytes at or below length.
      EXPECT_EQ((*frames)[f].size(), std::min<uint64_t>(kFrameBytes, length - f * kFrameBytes)) << f;
      joined.insert(joined.end(), (*frames)[f].begin(), (*frames)[f].end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), data.begin() + kChunkBytes, data.begin() + kChunkBytes + length));
    EXPECT_EQ(joined.size(), length);
  }
  // Chunk 2 would start exactly at the end of the two-chunk file, so even one byte lies outside
  // it.
  EXPECT_EQ(read_frames(src, 2, kChunkBytes, 1, std::nullopt).error(), IoKind::OutOfRange);
}

TEST(Frames, EverySizeLandsByteIdenticalWithThePartialPrivateWhileActive) {
  for (FrameSync sync : {FrameSync::EachFrame, FrameSync::AtVerify}) {
    for (uint64_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << size << (sync == FrameSync::EachFrame ? " each frame" : " at verify"));
      TempDir dir;
      auto data = random_bytes(size, static_cast<uint32_t>(size) + 7);
      // The test makes neither inbox nor deeper, so the first write has to create both folders.
      // The landing further down relies on inbox being there.
      const std::string partial = dir / "inbox/deeper/.korvane-x.partial";
      if (size == 0) {
        // An empty file has no frame: the partial is created by an empty write.
        ASSERT_EQ(write_frame(partial, 0, kChunkBytes, 0, 0, {}, sync), IoKind::Done);
      }
      write_all_frames(partial, data, sync);
      EXPECT_EQ(mode_of(partial), 0600u);
      write_file(dir / "expected", data);
      // The hashes come from a separate copy of the data, so the checks compare the partial with
      // what was meant to be written, not with itself.
      auto hashes = *hash_chunks(dir / "expected", kChunkBytes, size);
      for (uint32_t c = 0; c < hashes.size(); ++c)
        EXPECT_EQ(verify_chunk(partial, c, kChunkBytes, chunk_length(size, kChunkBytes, c), hashes[c]), IoKind::Done);
      auto landed = land_file(partial, dir / "inbox/file.bin");
      ASSERT_TRUE(landed);
      EXPECT_EQ(*landed, dir / "inbox/file.bin");
      EXPECT_FALSE(exists(partial));
      // Landing widens the private 0600 to what a newly created file would get. With a mask of 022
      // that is 0644.
      EXPECT_EQ(mode_of(*landed), 0666u & ~current_umask());
      EXPECT_TRUE(shell("cd '" + dir.path() + "' && [ \"$(sha256sum < expected)\" = \"$(sha256sum < inbox/file.bin)\" ]"));
    }
  }
}

TEST(Frames, FramesAreCheckedAgainstTheFileSizeBeforeAnythingIsCreated) {
  TempDir dir;
  const std::string partial = dir / "p.partial";
  base::Bytes frame(kFrameBytes, 0xAB);
  struct Case {
    const char* what;
    uint32_t chunk, index;
    uint64_t size;
    size_t length;
    IoKind kind;
  } cases[] = {
      {"one byte past the end", 0, 0, 100, 101, IoKind::OutOfRange},
      {"frame beyond a short last chunk", 1, 1, kChunkBytes + 10, 10, IoKind::OutOfRange},
      {"chunk index past the file", 5, 0, kChunkBytes, 1, IoKind::OutOfRange},
      {"offset that overflows", UINT32_MAX, UINT32_MAX, UINT64_MAX, 1, IoKind::OutOfRange},
      {"frame 15 of a full chunk ends at the chunk's end", 0, 15, 2 * uint64_t{kChunkBytes}, kFrameBytes,
       IoKind::Done},
  };
  // The order of the rows matters. The refused frames come first, while there is no partial, so a
  // refusal that still created the file would be seen; the accepted frame comes last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool existed = exists(partial);
    EXPECT_EQ(write_frame(partial, c.chunk, kChunkBytes, c.index, c.size, base::ByteView(frame).first(c.length)),
              c.kind);
    if (c.kind != IoKind::Done) {
      EXPECT_EQ(exists(partial), existed);
    }
  }
  // The first accepted frame gave the partial its full (sparse) length.
  EXPECT_EQ(read_file(partial).size(), 2 * uint64_t{kChunkBytes});
}

TEST(Frames, AChunkReadBackThatDiffersFromItsHashIsAMismatch) {
  TempDir dir;
  auto data = random_bytes(kChunkBytes + 5000, 3);
  write_file(dir / "src", data);
  auto hashes = *hash_chunks(dir / "src", kChunkBytes, data.size());
  const std::string partial = dir / "p.partial";
  write_all_frames(partial, data, FrameSync::AtVerify);
  base::Bytes bad(1, static_cast<uint8_t>(data[kChunkBytes + 4999] ^ 1));
  // A frame may be shorter than the room in its chunk. This one replaces a single byte and leaves
  // the other 4,999 bytes of chunk 1 from the first pass.
  ASSERT_EQ(write_frame(partial, 1, kChunkBytes, 0, data.size(), bad), IoKind::Done);  // one flipped byte at the start
  // Chunk 0 still verifies, so damage in one chunk does not spoil its neighbour, and only the bad
  // one has to be written again.
  EXPECT_EQ(verify_chunk(partial, 0, kChunkBytes, kChunkBytes, hashes[0]), IoKind::Done);
  EXPECT_EQ(verify_chunk(partial, 1, kChunkBytes, 5000, hashes[1]), IoKind::Mismatch);
  EXPECT_EQ(verify_chunk(dir / "absent", 0, kChunkBytes, 1, hashes[0]), IoKind::Unprepared);
}

TEST(PartialFiles, OnlyOurOwnPrivateRegularFileIsReused) {
  struct Case {
    const char* what;
    std::string setup;  // shell commands run in the folder; the partial is named p
    bool reused;
  } cases[] = {
      {"our file from before a restart", "head -c 1000 /dev/zero > p && chmod 600 p", true},
      {"a symlink at the partial name", "echo target-bytes > target && ln -s target p", false},
      {"a dangling symlink at the partial name", "ln -s nowhere p", false},
      {"a file with a wider mode", "head -c 1000 /dev/zero > p && chmod 644 p", false},
      {"a file with a second link", "head -c 1000 /dev/zero > p && chmod 600 p && ln p other", false},
      {"a folder", "mkdir p", false},
      {"a fifo without a reader", "mkfifo -m 600 p", false},
  };
  // A plain blocking open of a fifo for writing waits for a reader, so the last row also needs
  // write_frame to return without one; otherwise the test would hang.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(shell("cd '" + dir.path() + "' && " + c.setup));
    auto before = read_file(dir / "target");
    base::Bytes frame(10, 0x5A);
    // The stated size equals the 1,000 bytes of the planted files, so a refusal comes from the
    // kind of file, its mode or its links, not from its length.
    IoKind kind = write_frame(dir / "p", 0, kChunkBytes, 0, 1000, frame);
    EXPECT_EQ(kind, c.reused ? IoKind::Done : IoKind::Unprepared);
    EXPECT_EQ(read_file(dir / "target"), before);  // a link's target is never written
    if (!c.reused) {
      // An open that creates files and follows links would make the file a dangling link points
      // to, so its absence shows that the link was not followed.
      EXPECT_FALSE(exists(dir / "nowhere"));
    }
  }
}

TEST(PartialFiles, AFileOfAnotherUserIsNotReused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  // The mode is 0600 and there is a single link, so the owner is the one thing that rules this
  // file out.
  ASSERT_TRUE(shell("cd '" + dir.path() + "' && head -c 100 /dev/zero > p && chmod 600 p && chown 65534 p"));
  EXPECT_EQ(write_frame(dir / "p", 0, kChunkBytes, 0, 100, base::Bytes(1, 1)), IoKind::Unprepared);
  EXPECT_EQ(read_file(dir / "p"), base::Bytes(100, 0));
}

TEST(PartialFiles, ANarrowCreationMaskStillGivesMode0600) {
  TempDir dir;
  // This mask would turn a requested 0600 into 0400, so the writer has to set the mode itself. The
  // mask belongs to the whole process, so it is put back before the results are checked.
  mode_t old = ::umask(0277);
  IoKind kind = write_frame(dir / "p", 0, kChunkBytes, 0, 10, base::Bytes(10, 1));
  ::umask(old);
  EXPECT_EQ(kind, IoKind::Done);
  EXPECT_EQ(mode_of(dir / "p"), 0600u);
  EXPECT_EQ(write_frame(dir / "p", 0, kChunkBytes, 0, 10, base::Bytes(10, 2)), IoKind::Done);  // and reused
}

// Fills a size-limited tmpfs in a private mount namespace of a child process; the child's exit
// status says what the writer reported.
TEST(PartialFiles, AFullDiskFailsTheWriteAndKeepsTheFileBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it does not run the destructor of dir, whose folder the
  // parent still uses. Status 0 means the write failed as expected and the partial could be
  // removed, and 77 means the mounts could not be set up.
  if (pid == 0) {
    // Making the mounts private keeps the tmpfs below from spreading to the parent's namespace. It
    // disappears with the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    // Sixteen frames of 64 KiB already add up to 1 MiB, so the seventeenth at the latest cannot
    // fit.
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    const uint64_t size = 4 * uint64_t{kChunkBytes};
    base::Bytes frame(kFrameBytes, 0x42);
    for (uint32_t i = 0; uint64_t{i} * kFrameBytes < size; ++i) {
      // Sixteen frames make a chunk, so i = 17 is frame 1 of chunk 1.
      IoKind k = write_frame(dir / "p.partial", i / 16, kChunkBytes, i % 16, size, frame);
      if (k == IoKind::WriteFailed) _exit(remove_file(dir / "p.partial") ? 0 : 3);
      if (k != IoKind::Done) _exit(2);
    }
    _exit(1);  // a 1 MiB file system took 4 MiB
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SourceIdentity, ServingAnswersOnlyForTheFileThatWasOffered) {
  TempDir dir;
  const std::string src = dir / "src";
  auto data = random_bytes(3 * kFrameBytes, 9);
  write_file(src, data);
  auto id = *source_identity(src);
  EXPECT_EQ(id.size, data.size());
  EXPECT_EQ(*read_task(src, 0, kChunkBytes, data.size(), id), data);

  struct Case {
    const char* what;
    std::string change;
  } cases[] = {
      {"replaced by another file under the same name", "cp src other && touch -d @1 other && mv other src"},
      {"rewritten in place", "printf X | dd of=src bs=1 seek=5 conv=notrunc status=none && touch -d '+1 sec' src"},
      {"only its time changed", "touch -d '+2 sec' src"},
      {"removed", "rm src"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writing the source again and taking a new identity gives each row a valid starting point, so
    // the row's own change is what the reads must notice.
    write_file(src, data);
    auto fresh = *source_identity(src);
    // The copy has the same bytes and size as the source, and the in-place rewrite keeps the size,
    // so comparing sizes would miss both. The touch commands move the time far enough for coarse
    // file timestamps.
    ASSERT_TRUE(shell("cd '" + dir.path() + "' && " + c.change));
    auto r = read_task(src, 0, kChunkBytes, data.size(), fresh);
    ASSERT_FALSE(r);
    // The label is turned into a std::string because comparing two char pointers would compare
    // addresses, not text.
    EXPECT_EQ(r.error(), std::string(c.what) == "removed" ? IoKind::Unprepared : IoKind::SourceChanged);
    auto frames = read_frames(src, 0, kChunkBytes, data.size(), fresh);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error(), r.error());
    EXPECT_FALSE(hash_chunks(src, kChunkBytes, data.size(), fresh));
  }
}

TEST(SourceIdentity, AFileChangingWhileItIsHashedFails) {
  TempDir dir;
  const std::string src = dir / "src";
  write_file(src, random_bytes(3 * kChunkBytes, 4));
  // The identity is taken before the writer starts, so the first appended byte already makes the
  // file differ from it.
  auto id = *source_identity(src);
  // A writer appends while chunks are read; whichever chunk it lands beside, the hash fails.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(src.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < 2000; ++i) {
      if (::write(fd, "x", 1) != 1) _exit(1);
      ::usleep(100);
    }
    _exit(0);
  }
  bool failed = false;
  // Early rounds may finish before the writer has appended anything and rightly succeed, so the
  // test tries up to 50 times and stops at the first SourceChanged.
  for (int i = 0; i < 50 && !failed; ++i) {
    auto r = hash_chunks(src, kChunkBytes, id.size, id);
    failed = !r && r.error() == IoKind::SourceChanged;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(failed);
  // An empty file offered and then written to fails as well, though no chunk is read.
  write_file(dir / "empty", {});
  auto empty = *source_identity(dir / "empty");
  // The file stays empty and only its time moves, so the identity has to be checked even when
  // there is no chunk to read.
  ASSERT_TRUE(shell("cd '" + dir.path() + "' && touch -d '+3 sec' empty"));
  EXPECT_EQ(hash_chunks(dir / "empty", kChunkBytes, 0, empty).error(), IoKind::SourceChanged);
}

TEST(DisplayNames, InvisibleCharactersAreReplacedAndLongNamesCut) {
  // This name is 300 bytes long. Its last extension is kept and the stem is cut to fit: 237
  // letters and the three bytes of .gz make 240.
  std::string tar = std::string(293, 'a') + ".tar.gz";
  // Also 300 bytes, but the 19 letters after the dot are too long to be kept as an extension, so
  // the name is simply cut at 240.
  std::string long_ext = std::string(280, 'b') + "." + std::string(19, 'c');
  std::string exact(240, 'd');
  std::string multibyte = "a";
  for (int i = 0; i < 120; ++i) multibyte += "\xC3\xA9";  // é: the characters start at odd offsets
  multibyte += "\xE2\x82\xAC.txt";                       // 248 bytes in all
  // A replaced character becomes one underscore however many bytes it takes, as the three bytes
  // after "evil" show. The joiners in the fourth row are left in place.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"evil\xE2\x80\xAEgpj.exe", "evil_gpj.exe"},
      {"tab\there\x7F\xC2\x85", "tab_here__"},
      {"soft\xC2\xADhy\xEF\xBB\xBFphen\xE2\x81\xA6", "soft_hy_phen_"},
      {"joiners\xE2\x80\x8C\xE2\x80\x8Dkept", "joiners\xE2\x80\x8C\xE2\x80\x8Dkept"},
      {tar, std::string(237, 'a') + ".gz"},
      {long_ext, std::string(240, 'b')},
      {exact, exact},
      {multibyte, [] {
         std::string s = "a";  // the cut at 236 would split an é: it backs off to 235
         // Keeping the four bytes of .txt leaves 236 for the stem. One letter and 117 two-byte
         // characters fill 235, so the result is 239 bytes long.
         for (int i = 0; i < 117; ++i) s += "\xC3\xA9";
         return s + ".txt";
       }()},
  };
  for (const auto& c : cases) {
    std::string got = display_name(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_LE(got.size(), kDisplayNameMaxBytes);
  }
}

TEST(SmallOperations, RemovalPngTestAndTheKeyFiller) {
  TempDir dir;
  // The explicit length keeps the NUL inside the string. Passed on as a C string, the name would
  // end at "a" and a different file could be removed.
  EXPECT_EQ(remove_file(std::string("a\0b", 3)).error(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(remove_file(dir / "absent"));
  write_file(dir / "img", base::Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0});
  // This is the PNG signature without its eighth byte, so a file too short to hold the signature
  // must answer false.
  write_file(dir / "short", base::Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A});
  EXPECT_TRUE(is_png(dir / "img"));
  EXPECT_FALSE(is_png(dir / "short"));
  EXPECT_FALSE(is_png(dir / "absent"));
  EXPECT_TRUE(remove_file(dir / "img"));
  EXPECT_FALSE(exists(dir / "img"));
  EXPECT_EQ(kWrappedTransferKeyFiller, (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace korvane::transfer_io
