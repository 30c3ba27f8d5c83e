// Forgetting a device against scripted ports, with real files on disk for the partial paths.
#include <korvane/kernel/forget.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvane::kernel {
namespace {

namespace fs = std::filesystem;
using core::CoreErrorCode;

// Drives one coroutine to completion on a private io_context and hands back its value, so a test
// body can call the awaitable code like a plain function. The optional spares T a default
// constructor.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  // The awaitable is move-only, hence the move. Capturing aw and out by reference holds because
  // io.run() finishes in this same frame. It returns once the coroutine has ended and no work is
  // left, and by then out is filled.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  return std::move(*out);
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/korvane-forget-XXXXXX";
    // mkdtemp writes the unique suffix into its argument, so the template has to be a writable
    // array and not a string literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const {
    auto p = path / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(p) << "partial";
    return p.string();
  }
};

// Stands in for the ports: each method logs its name before it picks a result, so a call that
// fails still shows in calls, and the log gives the order of the steps.
struct ScriptedPorts final : ForgetPorts {
  std::vector<std::string> calls;
  std::optional<std::string> link;
  bool link_fails = false;
  std::vector<std::string> partials;
  // Tested for being set, not for its value: 0 is a failure kind here, and only an empty optional
  // lets forget succeed.
  std::optional<WorkerKind> forget_fails;
  std::optional<CoreErrorCode> refresh_fails;
  asio::awaitable<StoreResult<std::optional<std::string>>> speaker_link(DeviceId) override {
    calls.emplace_back("speaker_link");
    if (link_fails) co_return base::unexpected(StoreFailure{1});
    co_return link;
  }
  asio::awaitable<StoreResult<std::vector<std::string>>> list_partial_paths_from(DeviceId) override {
    calls.emplace_back("list_partial_paths_from");
    co_return partials;
  }
  asio::awaitable<WorkerResult<void>> forget(DeviceId) override {
    calls.emplace_back("forget");
    if (forget_fails) co_return base::unexpected(*forget_fails);
    co_return WorkerResult<void>{};
  }
  asio::awaitable<base::Result<void, CoreErrorCode>> refresh_transport_peers() override {
    calls.emplace_back("refresh_transport_peers");
    if (refresh_fails) co_return base::unexpected(*refresh_fails);
    co_return base::Result<void, CoreErrorCode>{};
  }
  asio::awaitable<void> publish_trusted_devices() override {
    calls.emplace_back("publish_trusted_devices");
    co_return;
  }
};

const std::vector<std::string> all_steps = {"speaker_link", "list_partial_paths_from", "forget",
                                            "refresh_transport_peers", "publish_trusted_devices"};

TEST(ForgetDevice, OnlyRegularFilesAtCleanAbsolutePathsAreRemoved) {
  TempDir dir;
  auto plain = dir.file("a.part");
  auto target = dir.file("kept-target");
  auto link = (dir.path / "link.part").string();
  fs::create_symlink(target, link);
  fs::create_directory(dir.path / "sub");
  // Joining paths does not normalise them, so the ".." survives. The path resolves to the existing
  // regular file kept-target, so a refusal comes from its form and not from a missing file.
  auto climbing = (dir.path / "sub" / ".." / "kept-target").string();
  auto folder = (dir.path / "sub").string();
  struct Case {
    std::string path;
    bool removed;
  };
  // The explicit length 8 keeps the embedded NUL: six characters of "/tmp/x", the NUL and "y".
  // Without it the string would end at "/tmp/x".
  const Case cases[] = {
      {plain, true},
      {link, false},                              // a link is neither followed nor removed
      {climbing, false},                          // ".." parts
      {"relative.part", false},
      {folder, false},                            // not a regular file
      {(dir.path / "missing").string(), false},
      {std::string("/tmp/x\0y", 8), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_partial_file(c.path), c.removed) << c.path;
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(target));
  // is_symlink looks at the link itself, while the check on target above shows that the link was
  // not followed either.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(ForgetDevice, StepsAndFailures) {
  struct Case {
    const char* name;
    bool ready;
    bool link_fails;
    std::optional<WorkerKind> forget_fails;
    std::optional<CoreErrorCode> refresh_fails;
    std::vector<std::string> calls;
    std::vector<CoreErrorCode> errors;
    bool answers_address;
    bool files_removed;
  };
  // A failed forget ends the run after three calls, with kind 0 reported as backpressure and kind
  // 4 as storage, and the listed files stay. A failed peer refresh is reported, yet publishing,
  // file removal and the address still follow. A failed speaker lookup reports nothing and costs
  // only the address.
  const Case cases[] = {
      {"all well", true, false, {}, {}, all_steps, {}, true, true},
      {"not ready", false, false, {}, {}, {}, {CoreErrorCode::not_initialized}, false, false},
      {"worker queue full", true, false, 0, {}, {"speaker_link", "list_partial_paths_from", "forget"},
       {CoreErrorCode::backpressure}, false, false},
      {"worker storage", true, false, 4, {}, {"speaker_link", "list_partial_paths_from", "forget"},
       {CoreErrorCode::storage}, false, false},
      {"peer refresh fails", true, false, {}, CoreErrorCode::busy, all_steps, {CoreErrorCode::busy}, true, true},
      {"speaker lookup fails", true, true, {}, {}, all_steps, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedPorts ports;
    // Set in each case, so a missing address comes from the path taken and not from a device
    // without a link.
    ports.link = "00:11:22:33:44:55";
    ports.link_fails = c.link_fails;
    ports.forget_fails = c.forget_fails;
    ports.refresh_fails = c.refresh_fails;
    ports.partials = {dir.file("one.part"), dir.file("two.part")};
    std::vector<CoreErrorCode> errors;
    ErrorReport report = [&](CoreErrorCode code) { errors.push_back(code); };
    auto address = run(forget_device(report, c.ready, &ports, DeviceId{}));
    // Comparing the whole list checks the order of the steps and that nothing runs after the one
    // that stops them.
    EXPECT_EQ(ports.calls, c.calls);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(address.has_value(), c.answers_address);
    if (address) EXPECT_EQ(*address, "00:11:22:33:44:55");
    for (const auto& p : ports.partials) EXPECT_EQ(fs::exists(p), !c.files_removed) << p;
  }
}

TEST(ForgetDevice, WithoutPortsNothingIsAsked) {
  std::vector<CoreErrorCode> errors;
  // ready is true here, so the null ports pointer alone leads to not_initialized.
  auto address = run(forget_device([&](CoreErrorCode code) { errors.push_back(code); }, true, nullptr, DeviceId{}));
  EXPECT_FALSE(address);
  EXPECT_EQ(errors, std::vector<CoreErrorCode>{CoreErrorCode::not_initialized});
}

}  // namespace
}  // namespace korvane::kernel
