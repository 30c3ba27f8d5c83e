// The emergency wipe against a real gnome-keyring on a private session bus (started by
// tests/integration/with-keyring.sh): whatever happens to the marker, the storage key's item is
// erased from the Secret Service, and a marker that could not be written is reported after it.
#include "harness.hpp"

#include <korvane/daemon/panic_marker.hpp>
#include <korvane/vault/vault.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::kernel {
namespace {

using namespace testing_support;

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Items secret-tool finds for a vault id: each listing starts with a line "[/<n>]".
size_t items(const std::string& vault_id) {
  std::istringstream in(shell("secret-tool search --all application io.korvane.app vault-id " + vault_id + " 2>&1"));
  size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[/", 0) == 0) ++count;
  return count;
}

// The vault as the panic flow receives it.
class VaultBox final : public storage_owner::PlatformVault {
 public:
  vault::SecretServiceVault vault;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KernelPanicKeyring, TheKeyIsErasedWhateverHappensToTheMarker) {
  if (std::getenv("KORVANE_KEYRING_RESTART") == nullptr) GTEST_SKIP() << "run through with-keyring.sh";
  struct Case {
    const char* name;
    std::optional<std::string> at_marker;  // a file already at the marker path
    Events after_panicking;
    std::string marker_after;
  };
  std::vector<Case> cases = {
      {"nothing at the marker path", std::nullopt, {"lifecycle:panicked", "stopped"},
       std::string(daemon::panic_marker::kContent)},
      {"a foreign file at the marker path", "not a marker\n",
       {error("storage"), "lifecycle:recovery_required", "stopped"}, "not a marker\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = std::filesystem::temp_directory_path() / ("korvane-panic-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(n));
    std::filesystem::create_directories(folder);
    auto marker = folder / daemon::panic_marker::kFileName;
    if (c.at_marker) std::ofstream(marker, std::ios::binary) << *c.at_marker;
    std::string id = "panic-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);

    auto box = std::make_shared<VaultBox>();
    ASSERT_TRUE(box->vault.load_or_create_key(id, true).has_value());
    ASSERT_EQ(items(id), 1u);

    Kernel k;
    k.panic_options = PanicOptions{marker.string(), PanicVault{id, box}};
    k.platform.write_marker = [](const std::string& path) { return daemon::panic_marker::write(path).has_value(); };
    k.platform.erase_key = [](storage_owner::PlatformVault& v, const std::string& vault_id) {
      auto* held = dynamic_cast<VaultBox*>(&v);
      return held != nullptr && held->vault.erase_key(vault_id).has_value();
    };
    k.start();
    k.send(cmd::Initialize{});
    (void)k.take();
    k.send(cmd::Panic{});
    auto events = k.take_at_least(1 + c.after_panicking.size());
    EXPECT_EQ(events, cat(lifecycle({"panicking"}), c.after_panicking));
    EXPECT_EQ(items(id), 0u);
    EXPECT_EQ(read_file(marker), c.marker_after);
    EXPECT_TRUE(k.ended());
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace korvane::kernel
