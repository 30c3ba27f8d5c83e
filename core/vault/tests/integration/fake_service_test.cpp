// The Secret Service vault against a small fake service (tests/integration/fake_secret_service.py)
// for what a headless keyring cannot show: dismissed prompts, no default collection, an item that
// vanishes after creation, a service that offers only plain transfers, undecryptable secrets.
#include <korvane/vault/vault.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef FAKE_SECRET_SERVICE
#error "FAKE_SECRET_SERVICE must name the fake service script"
#endif

namespace korvane::vault {
namespace {

using namespace std::chrono_literals;

bool service_on_bus() {
  FILE* p = ::popen("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null", "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out.find("boolean true") != std::string::npos;
}

// Runs the fake service in a child process for the lifetime of the object.
class FakeService {
 public:
  explicit FakeService(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(FAKE_SECRET_SERVICE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ready_ = line == "ready";
  }
  ~FakeService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    for (int i = 0; i < 200 && service_on_bus(); ++i) std::this_thread::sleep_for(10ms);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

constexpr char kSecretHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(FakeServiceTest, WithoutAnyServiceTheVaultIsUnavailable) {
  ASSERT_FALSE(service_on_bus());
  SecretServiceVault vault;
  EXPECT_EQ(vault.probe_key("primary").error(), VaultError::Unavailable);
  EXPECT_EQ(vault.load_or_create_key("primary", true).error(), VaultError::Unavailable);
  EXPECT_EQ(vault.erase_key("primary").error(), VaultError::Unavailable);
}

TEST(FakeServiceTest, CreationFailuresByTheirKind) {
  struct Case {
    const char* mode;
    VaultError expected;
  };
  for (const Case& c : {Case{"no-alias", VaultError::Unavailable}, Case{"dismiss-create", VaultError::Locked},
                        Case{"vanish", VaultError::Ambiguous}, Case{"plain-only", VaultError::Unavailable}}) {
    FakeService service({c.mode});
    ASSERT_TRUE(service.ready()) << c.mode;
    SecretServiceVault vault;
    auto r = vault.load_or_create_key("primary", true);
    ASSERT_FALSE(r.has_value()) << c.mode;
    EXPECT_EQ(r.error(), c.expected) << c.mode << ": " << error_text(r.error());
  }
}

TEST(FakeServiceTest, ASecretReadThroughTheEncryptedSession) {
  {
    FakeService service({"normal", "primary", kSecretHex});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;
    auto r = vault.load_key("primary");
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    EXPECT_EQ(r->size(), 32u);
    EXPECT_EQ((*r)[31], 0x1f);
    auto created = vault.load_or_create_key("other", true);  // created through the same session
    ASSERT_TRUE(created.has_value()) << error_text(created.error());
    auto again = vault.load_key("other");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(base::constant_time_equal(created->view(), again->view()));
  }
  {
    FakeService service({"garbled", "primary", kSecretHex});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;
    auto r = vault.load_key("primary");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VaultError::Protocol);
  }
  {
    FakeService service({"dismiss-delete", "primary", kSecretHex});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;
    EXPECT_EQ(vault.erase_key("primary").error(), VaultError::Locked);
    EXPECT_EQ(*vault.probe_key("primary"), KeyState::Present);  // still there
  }
}

}  // namespace
}  // namespace korvane::vault
