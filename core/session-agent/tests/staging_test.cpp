// Staging folders and files on a real file system, and the duplicate filter.
#include <korvane/session_agent/duplicate_filter.hpp>
#include <korvane/session_agent/staging.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::session_agent;

// The first eight bytes are the part that tests reuse: they are copied to the head of a larger
// buffer, and a cut after seven gives a file that must be refused. The last three are filler, so a
// read that compares equal has returned the whole content.
const base::Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
// Wall-clock milliseconds, taken once at start-up, so that every age in the tests counts back from
// the same instant. A file left with its own write time is therefore about as new as kNow or
// slightly newer.
const int64_t kNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();

// A folder wiped before use as well as after, so leftovers of an aborted run cannot change a
// result. A name may be reused only once the previous holder is destroyed, as the loop over
// refused cases does.
struct Runtime {
  fs::path dir;
  explicit Runtime(const char* name) : dir(fs::path(::testing::TempDir()) / name) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  ~Runtime() { fs::remove_all(dir); }
};

// Reports a link's own mode instead of its target's. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so comparing with 0700 also rules those out. A missing path
// leaves the struct zeroed and yields 0, which matches no expected mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets access and modification time alike, on a link itself if the path is one. 1,234,567 ms
// becomes 1234 s and 567,000 µs.
void touch_ms(const fs::path& p, int64_t ms) {
  timeval tv[2];
  for (auto& t : tv) {
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
  }
  ::lutimes(p.c_str(), tv);
}

TEST(Staging, FoldersAreMadePrivateOrRefusedUnchanged) {
  {
    Runtime rt("staging-make");
    auto out = runtime_subdir(rt.dir.string(), kClipboardOut);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out.value(), rt.dir / "korvane" / "clipboard-out");
    EXPECT_EQ(mode_of(rt.dir / "korvane"), 0700u);
    EXPECT_EQ(mode_of(out.value()), 0700u);
    EXPECT_TRUE(runtime_subdir(rt.dir.string(), kClipboardOut).has_value());  // existing and private
  }
  struct Case {
    const char* name;
    // Receives the path where the first folder level would be made and puts an obstacle there
    // before runtime_subdir runs.
    std::function<void(const fs::path& korvane)> setup;
  };
  const Case refused[] = {
      {"0755 folder", [](const fs::path& k) { fs::create_directory(k); ::chmod(k.c_str(), 0755); }},
      {"foreign folder", [](const fs::path& k) { fs::create_directory(k); ::chmod(k.c_str(), 0700); (void)!::chown(k.c_str(), 65534, 65534); }},
      {"link to a private folder",
       [](const fs::path& k) {
         // The target is a private folder that would pass by itself, so only the link can be the
         // cause of the refusal.
         fs::create_directory(k.string() + "-real");
         ::chmod((k.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(k.string() + "-real", k);
       }},
      {"plain file", [](const fs::path& k) { std::ofstream(k) << "x"; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Without root the chown fails and leaves a private folder of our own, which is a valid one,
    // so the case would prove nothing.
    if (std::string(c.name) == "foreign folder" && ::geteuid() != 0) continue;
    Runtime rt("staging-refuse");
    fs::path k = rt.dir / "korvane";
    c.setup(k);
    // Taken without following links, so in the link case the link itself is compared before and
    // after, not the folder behind it.
    struct stat before {};
    ::lstat(k.c_str(), &before);
    auto r = runtime_subdir(rt.dir.string(), kClipboardOut);
    EXPECT_FALSE(r.has_value());
    struct stat after {};
    ::lstat(k.c_str(), &after);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    // Below a plain file the lookup fails with ENOTDIR, which symlink_status reports as not found
    // instead of throwing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(k / "clipboard-out")) && !fs::is_symlink(k));
  }
  // The bytes 0xFF and 0xFE never occur in UTF-8.
  EXPECT_FALSE(runtime_subdir("/tmp/\xff\xfe", kClipboardOut).has_value());
  EXPECT_FALSE(runtime_subdir("relative", kClipboardOut).has_value());
}

TEST(Staging, WritesNeverReplaceAndTheBackstopSparesTheNewest) {
  Runtime rt("staging-write");
  fs::path out = runtime_subdir(rt.dir.string(), kClipboardOut).value();
  auto a = write_clipboard_file(out, kPng, 42, kNow);
  // The same number again has to get a suffix instead of replacing the first file. The two bytes
  // are no PNG, which shows that writing does not check the content.
  auto b = write_clipboard_file(out, base::Bytes{9, 9}, 42, kNow);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a.value().filename(), "clipboard-42.png");
  EXPECT_EQ(b.value().filename(), "clipboard-42-1.png");
  EXPECT_EQ(mode_of(a.value()), 0600u);
  EXPECT_EQ(read_staged_image(out, a.value().string()), kPng);

  // Forty later copies leave an offered file alone.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_clipboard_file(out, kPng, 100 + i, kNow).has_value());
  EXPECT_TRUE(fs::exists(a.value()));

  // Older than 7 days: gone; files of other names are never touched.
  std::ofstream(out / "notes.txt") << "x";
  std::ofstream(out / "other.png") << "x";
  // One second past the limit. The file b keeps its fresh time and must survive the same clean-up.
  touch_ms(a.value(), kNow - kStagedMaxAgeMs - 1000);
  // Time 0 is 1970, far beyond the age limit, so only the names can spare these two. other.png
  // shows that the extension alone does not make a file a staged one.
  touch_ms(out / "notes.txt", 0);
  touch_ms(out / "other.png", 0);
  // The clean-up is part of a write, so this call is what removes the aged file.
  ASSERT_TRUE(write_clipboard_file(out, kPng, 500, kNow).has_value());
  EXPECT_FALSE(fs::exists(a.value()));
  EXPECT_TRUE(fs::exists(b.value()));
  EXPECT_TRUE(fs::exists(out / "notes.txt"));
  EXPECT_TRUE(fs::exists(out / "other.png"));
}

// On a full file system the write fails and leaves no partial file behind; a smaller image that
// fits is still written. Runs in a child with a private mount namespace and a 64 KiB tmpfs.
TEST(Staging, AFullFileSystemLeavesNoPartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Runtime rt("staging-full");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Status 77 means that the environment does not allow the set-up, and the parent turns it into
    // a skip. The child leaves through _exit, so it runs neither the destructor of rt nor the rest
    // of the test program.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // A new namespace can still share mount propagation with the old one. Without this step, the
    // tmpfs below could show up outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", rt.dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) ::_exit(77);
    auto out = runtime_subdir(rt.dir.string(), kClipboardOut);
    if (!out) ::_exit(2);
    // Four times the size of the tmpfs, so the write has to run out of space. The copied head
    // makes it start like a PNG.
    base::Bytes big(256 * 1024, 7);
    std::copy(kPng.begin(), kPng.begin() + 8, big.begin());
    auto failed = write_clipboard_file(out.value(), big, 7, kNow);
    if (failed.has_value()) ::_exit(3);
    if (!fs::is_empty(out.value())) ::_exit(4);  // the partial file is gone
    // Succeeds only if the failed write gave its blocks back. A deleted file that is still held
    // open would keep them in use.
    auto small = write_clipboard_file(out.value(), kPng, 8, kNow);
    if (!small.has_value() || read_staged_image(out.value(), small.value().string()) != kPng) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so a child killed by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no folder, 3: the write succeeded, 4: a partial file was left, "
                                       "5: the small image was not written";
}

TEST(Staging, SizeBackstopRemovesTheOldestNeverTheNewest) {
  Runtime rt("staging-size");
  fs::path out = runtime_subdir(rt.dir.string(), kClipboardOut).value();
  // The limit scaled down 1024 times: 128 KiB.
  const uint64_t limit = kStagedMaxBytes >> 10;
  // Two files make 100 KiB and fit into 128, a third makes 150, and dropping one brings the total
  // back to 100.
  base::Bytes big(50u << 10, 7);
  auto first = write_clipboard_file(out, big, 1, kNow, limit).value();
  // The writes follow each other too quickly for their own times to give a dependable order, so
  // each older file is dated back before the next write.
  touch_ms(first, kNow - 3000);
  auto second = write_clipboard_file(out, big, 2, kNow, limit).value();
  touch_ms(second, kNow - 2000);
  auto third = write_clipboard_file(out, big, 3, kNow, limit).value();  // 150 KiB: the oldest goes
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(third));
  base::Bytes huge(200u << 10, 1);
  // The total is now 300 KiB. Removing both older files still leaves 200, above the limit, yet the
  // file just written stays.
  auto alone = write_clipboard_file(out, huge, 4, kNow, limit).value();  // larger than the limit by itself
  EXPECT_TRUE(fs::exists(alone));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(third));
}

TEST(Staging, ReleaseDeletesOnlyStagedFilesDirectlyInTheFolder) {
  Runtime rt("staging-release");
  fs::path out = runtime_subdir(rt.dir.string(), kClipboardOut).value();
  auto staged = write_clipboard_file(out, kPng, 7, kNow).value();
  // The name has the staged form, so only the location can make the release refuse it. The file in
  // sub and the link are built the same way, while picture.png has the right place and the wrong
  // name.
  fs::path outside = rt.dir / "clipboard-8.png";
  std::ofstream(outside) << "x";
  fs::create_directory(out / "sub");
  std::ofstream(out / "sub" / "clipboard-9.png") << "x";
  fs::create_symlink(outside, out / "clipboard-10.png");
  std::ofstream(out / "picture.png") << "x";

  EXPECT_FALSE(release_staged_image(out, outside.string()));
  EXPECT_FALSE(release_staged_image(out, (out / "sub" / "clipboard-9.png").string()));
  EXPECT_FALSE(release_staged_image(out, (out / "clipboard-10.png").string()));
  EXPECT_FALSE(release_staged_image(out, (out / "picture.png").string()));
  EXPECT_FALSE(release_staged_image(out, (out / "sub" / ".." / "picture.png").string()));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(out / "sub" / "clipboard-9.png"));
  EXPECT_TRUE(fs::is_symlink(out / "clipboard-10.png"));
  EXPECT_TRUE(fs::exists(out / "picture.png"));

  EXPECT_TRUE(release_staged_image(out, staged.string()));
  EXPECT_FALSE(fs::exists(staged));
}

TEST(Staging, LandedImagesMustLieInTheFolderAndBePng) {
  Runtime rt("staging-read");
  fs::path in = runtime_subdir(rt.dir.string(), kClipboardImages).value();
  auto put = [](const fs::path& p, const base::Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  put(in / "ok.png", kPng);
  put(rt.dir / "elsewhere.png", kPng);
  fs::create_symlink(rt.dir / "elsewhere.png", in / "link.png");
  fs::create_directory(in / "sub");
  put(in / "sub" / "deep.png", kPng);
  // One byte short of the eight-byte head. The next file is long enough but starts differently, so
  // the content decides and not the extension.
  put(in / "short.png", base::Bytes(kPng.begin(), kPng.begin() + 7));
  put(in / "gif.png", base::Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0});

  EXPECT_EQ(read_staged_image(in, (in / "ok.png").string()), kPng);
  for (const char* bad : {"link.png", "sub/deep.png", "short.png", "gif.png", "missing.png"})
    EXPECT_FALSE(read_staged_image(in, (in / bad).string()).has_value()) << bad;
}

// The landed-image clean-up deletes only regular files lying directly in the folder, keeps the
// newest by modification time, and never touches the daemon's dot-named files or links.
TEST(Staging, LandedImagesAreRemovedOnlyInsideTheFolder) {
  Runtime rt("staging-landed");
  fs::path in = runtime_subdir(rt.dir.string(), kClipboardImages).value();
  std::ofstream(rt.dir / "elsewhere.png") << "x";
  fs::create_symlink(rt.dir / "elsewhere.png", in / "link.png");
  fs::create_directory(in / "sub");
  std::ofstream(in / "sub" / "deep.png") << "x";
  for (const char* bad : {"link.png", "sub/deep.png", "sub/../../elsewhere.png", "missing.png"})
    EXPECT_FALSE(remove_landed_image(in, (in / bad).string())) << bad;
  EXPECT_FALSE(remove_landed_image(in, "relative.png"));
  EXPECT_TRUE(fs::exists(rt.dir / "elsewhere.png"));
  EXPECT_TRUE(fs::exists(in / "sub" / "deep.png"));

  // Six landings with times out of name order, and a partial file older than all of them.
  const char* names[] = {"a.png", "b.jpg", "c", "d.png", "e.png", "f.png"};
  // Ages in seconds. From newest to oldest the order is b, d, f, c, a, e, so keeping three leaves
  // b.jpg, d.png and f.png. Keeping the first or last three by name would give another set.
  const int64_t ages[] = {50, 10, 40, 20, 60, 30};
  for (size_t i = 0; i < 6; ++i) {
    std::ofstream(in / names[i]) << "x";
    touch_ms(in / names[i], kNow - ages[i] * 1000);
  }
  std::ofstream(in / ".korvane-1.partial") << "x";
  touch_ms(in / ".korvane-1.partial", kNow - 100000);
  // link.png and sub were made just now and are newer than all six files, but they must not use up
  // any of the three places.
  prune_landed_images(in, 3);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(in)) left.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order. In byte order the dot name sorts before the
  // letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".korvane-1.partial", "b.jpg", "d.png", "f.png", "link.png", "sub"}));
  EXPECT_TRUE(remove_landed_image(in, (in / "d.png").string()));
  EXPECT_FALSE(fs::exists(in / "d.png"));
}

TEST(DuplicateFilterTest, WindowRepeatsAndCapacity) {
  DuplicateFilter f;
  auto b = [](std::string_view s) { return base::as_bytes(s); };
  EXPECT_TRUE(f.remember_if_new(b("a"), 10'000));
  EXPECT_FALSE(f.remember_if_new(b("a"), 12'000));  // a repeat does not extend the life
  // 3500 ms after the first sighting. Counted from the repeat at 12,000 it would be only 1500 ms
  // and still be refused.
  EXPECT_TRUE(f.remember_if_new(b("a"), 13'500));
  EXPECT_TRUE(f.remember_if_new(b("x"), 20'000));
  EXPECT_TRUE(f.remember_if_new(b("x"), 23'000));  // exactly 3000 ms later: new

  DuplicateFilter g;
  // One shared time for all 32 entries, so none can expire and only the capacity can push one out.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(g.remember_if_new(b(std::to_string(i)), 1000));
  // Still held at 32 entries. This refused repeat does not move "0" to the back either, since the
  // next new entry pushes out exactly that one.
  EXPECT_FALSE(g.remember_if_new(b("0"), 1000));
  EXPECT_TRUE(g.remember_if_new(b("32"), 1000));
  EXPECT_TRUE(g.remember_if_new(b("0"), 1000));  // pushed out by the 33rd

  DuplicateFilter h;  // a clock stepping back keeps the entry until it is passed again
  EXPECT_TRUE(h.remember_if_new(b("s"), 50'000));
  // The difference is minus 10,000 ms and must count as inside the window. The entry keeps its
  // time of 50,000, so 52,999 is 2999 ms later and refused, and 53,000 is new.
  EXPECT_FALSE(h.remember_if_new(b("s"), 40'000));
  EXPECT_FALSE(h.remember_if_new(b("s"), 52'999));
  EXPECT_TRUE(h.remember_if_new(b("s"), 53'000));
}

}  // namespace
