// Landing where the file system refuses the no-replace rename: the move falls back to a hard link
// and the removal of the partial name, which fails on a taken name just as the rename would. The
// refusals are injected by wrapping the system calls at link time.
#include "support.hpp"

#include <korvane/transfer/file_ops.hpp>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {
// What the wrapped calls answer: 0 passes the call through, else the errno to fail with.
int rename_refusal = 0;
int link_refusal = 0;
int renames_refused = 0;
}  // namespace

extern "C" {
int __real_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags);
int __real_link(const char* oldpath, const char* newpath);

int __wrap_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  if (rename_refusal != 0) {
    ++renames_refused;
    errno = rename_refusal;
    return -1;
  }
  return __real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
int __wrap_link(const char* oldpath, const char* newpath) {
  if (link_refusal != 0) {
    errno = link_refusal;
    return -1;
  }
  return __real_link(oldpath, newpath);
}
}

namespace korvane::transfer_io {
namespace {

using transfer_test::exists;
using transfer_test::read_file;
using transfer_test::TempDir;
using transfer_test::write_file;

std::string make_partial(const TempDir& dir, const std::string& text) {
  const std::string partial = dir / ".korvane-id.partial";
  EXPECT_EQ(write_frame(partial, 0, kChunkBytes, 0, text.size(), base::as_bytes(text)), IoKind::Done);
  return partial;
}

base::Bytes bytes_of(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

struct Refusals {
  Refusals(int rename, int link) {
    rename_refusal = rename;
    link_refusal = link;
    renames_refused = 0;
  }
  ~Refusals() { rename_refusal = link_refusal = 0; }
};

// Every way a file system can say it does not know the flag leads to the link and unlink move: a
// free name is taken, a taken one (also one that appears at the last moment) is left alone and
// the next numbered variant is used, and the partial name is gone afterwards.
TEST(LandingFallback, WithoutTheNoReplaceFlagALinkMovesTheFileAndNeverReplaces) {
  for (int refusal : {EINVAL, ENOSYS, ENOTSUP}) {
    SCOPED_TRACE(refusal);
    TempDir dir;
    Refusals refused(refusal, 0);
    auto partial = make_partial(dir, "first");
    auto landed = land_file(partial, dir / "photo.png");
    ASSERT_TRUE(landed) << error_text(landed.error());
    EXPECT_EQ(*landed, dir / "photo.png");
    EXPECT_EQ(read_file(*landed), bytes_of("first"));
    EXPECT_FALSE(exists(partial));
    EXPECT_GE(renames_refused, 1);

    partial = make_partial(dir, "second");
    landed = land_file(partial, dir / "photo.png");
    ASSERT_TRUE(landed) << error_text(landed.error());
    EXPECT_EQ(*landed, dir / "photo (2).png");
    EXPECT_EQ(read_file(dir / "photo.png"), bytes_of("first"));
    EXPECT_EQ(read_file(*landed), bytes_of("second"));
    EXPECT_FALSE(exists(partial));
  }
}

// Where hard links are refused as well (a file system without them), the move fails: the
// partial file stays for a later attempt and nothing appears under the final name.
TEST(LandingFallback, WithoutHardLinksTheMoveFailsAndThePartialStays) {
  TempDir dir;
  auto partial = make_partial(dir, "kept");
  {
    Refusals refused(EINVAL, EPERM);
    auto landed = land_file(partial, dir / "photo.png");
    ASSERT_FALSE(landed);
    EXPECT_EQ(landed.error(), LandError::MoveFailed);
    EXPECT_EQ(read_file(partial), bytes_of("kept"));
    EXPECT_FALSE(exists(dir / "photo.png"));
  }
  // A flag the file system does not refuse for another reason is not retried with a link.
  {
    Refusals refused(EACCES, 0);
    auto landed = land_file(partial, dir / "photo.png");
    ASSERT_FALSE(landed);
    EXPECT_EQ(landed.error(), LandError::MoveFailed);
    EXPECT_FALSE(exists(dir / "photo.png"));
  }
  auto landed = land_file(partial, dir / "photo.png");
  ASSERT_TRUE(landed);
  EXPECT_EQ(read_file(dir / "photo.png"), bytes_of("kept"));
}

}  // namespace
}  // namespace korvane::transfer_io
