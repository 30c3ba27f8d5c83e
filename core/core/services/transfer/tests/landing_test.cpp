// Landing a finished file under a free name: the " (n)" variants, names that are taken at the
// last moment, links at the final name, and the partial files that may not be landed.
#include "support.hpp"

#include <korvane/transfer/file_ops.hpp>

#include <unistd.h>

namespace korvane::transfer_io {
namespace {

using transfer_test::exists;
using transfer_test::mode_of;
using transfer_test::read_file;
using transfer_test::shell;
using transfer_test::TempDir;
using transfer_test::write_file;

// A finished partial file, written the way the receiver writes one.
std::string make_partial(const TempDir& dir, const std::string& text = "landed bytes") {
  const std::string partial = dir / ".korvane-id.partial";
  EXPECT_EQ(write_frame(partial, 0, kChunkBytes, 0, text.size(), base::as_bytes(text)), IoKind::Done);
  return partial;
}

TEST(Landing, TakenNamesMoveOnToTheFirstFreeNumberedVariant) {
  struct Case {
    std::string final_name;
    std::vector<std::string> taken;
    std::string landed;
  } cases[] = {
      {"photo.jpg", {}, "photo.jpg"},
      {"photo.jpg", {"photo.jpg", "photo (2).jpg"}, "photo (3).jpg"},
      {".profile", {".profile"}, ".profile (2)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {"README", {"README"}, "README (2)"},
      {"..", {}, ".. (2)"},  // the folder's parent is always there
      {"\xFF\xFE.bin", {"\xFF\xFE.bin"}, "file (2).bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_name);
    TempDir dir;
    for (const auto& t : c.taken) write_file(dir / t, base::as_bytes("user's own " + t));
    auto landed = land_file(make_partial(dir), dir / c.final_name);
    ASSERT_TRUE(landed) << error_text(landed.error());
    EXPECT_EQ(*landed, dir / c.landed);
    EXPECT_EQ(read_file(*landed), base::Bytes(base::as_bytes("landed bytes").begin(), base::as_bytes("landed bytes").end()));
    for (const auto& t : c.taken) EXPECT_EQ(read_file(dir / t).size(), ("user's own " + t).size());
  }
}

TEST(Landing, ANameCreatedJustBeforeTheMoveIsNeverReplaced) {
  TempDir dir;
  const std::string partial = make_partial(dir);
  // The receiver decided on photo.jpg while it was free; the user saved one just before the move.
  write_file(dir / "photo.jpg", base::as_bytes("the user's photo"));
  auto landed = land_file(partial, dir / "photo.jpg");
  ASSERT_TRUE(landed);
  EXPECT_EQ(*landed, dir / "photo (2).jpg");
  EXPECT_EQ(read_file(dir / "photo.jpg").size(), std::string("the user's photo").size());
}

TEST(Landing, LinksAtTheFinalNameStayAsTheyAre) {
  TempDir dir;
  ASSERT_TRUE(shell("cd '" + dir.path() + "' && echo keep > target && ln -s target a.txt && ln -s nowhere b.txt"));
  auto first = land_file(make_partial(dir), dir / "a.txt");
  auto second = land_file(make_partial(dir), dir / "b.txt");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir / "a (2).txt");
  EXPECT_EQ(*second, dir / "b (2).txt");  // a dangling link is a taken name too
  EXPECT_EQ(read_file(dir / "target").size(), 5u);
  EXPECT_FALSE(exists(dir / "nowhere"));
}

TEST(Landing, TheLandedFileGetsTheUsualModeAndARetryAfterAFailedMoveWorks) {
  TempDir dir;
  const std::string partial = make_partial(dir);
  EXPECT_EQ(mode_of(partial), 0600u);
  // The destination folder vanished: the move fails, the partial stays for a later try.
  auto failed = land_file(partial, dir / "gone/x.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LandError::MoveFailed);
  ASSERT_TRUE(exists(partial));
  auto landed = land_file(partial, dir / "x.bin");
  ASSERT_TRUE(landed);
  EXPECT_EQ(mode_of(*landed), 0666u & ~current_umask());
}

TEST(Landing, AllNumberedVariantsTakenFailsAndKeepsThePartial) {
  TempDir dir;
  ASSERT_TRUE(shell("cd '" + dir.path() + "' && touch n.txt && for i in $(seq 2 999); do touch \"n ($i).txt\"; done"));
  const std::string partial = make_partial(dir);
  auto landed = land_file(partial, dir / "n.txt");
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error(), LandError::NoFreeName);
  EXPECT_TRUE(exists(partial));
}

TEST(Landing, APartialThatIsNotOursIsNotLanded) {
  struct Case {
    const char* what;
    std::string setup;
  } cases[] = {
      {"missing", "true"},
      {"a symlink", "echo secret > target && ln -s target .korvane-id.partial"},
      {"a second link", "echo x > .korvane-id.partial && ln .korvane-id.partial other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(shell("cd '" + dir.path() + "' && " + c.setup));
    auto landed = land_file(dir / ".korvane-id.partial", dir / "out.bin");
    ASSERT_FALSE(landed);
    EXPECT_EQ(landed.error(), LandError::Unprepared);
    EXPECT_FALSE(exists(dir / "out.bin"));
  }
}

}  // namespace
}  // namespace korvane::transfer_io
