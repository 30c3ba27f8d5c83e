// The Secret Service vault against a small fake service (tests/integration/fake_secret_service.py)
// for what a headless keyring cannot show: dismissed, answered and unanswered prompts, a locked
// collection that lists no items, no default collection, an item that vanishes after creation, a
// service that offers only plain transfers, undecryptable secrets.
#include <korvane/vault/vault.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <poll.h>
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

// Runs the fake service in a child process for the lifetime of the object, and reads the calls it
// reports after "ready".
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
    out_ = out[0];
    ready_ = next_line(-1) == "ready";
  }
  ~FakeService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    for (int i = 0; i < 200 && service_on_bus(); ++i) std::this_thread::sleep_for(10ms);
  }
  bool ready() const { return ready_; }

  // The calls reported since the last look. The service reports each before it answers it, so
  // every call of a vault operation that returned is there.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (std::string line; !(line = next_line(0)).empty();) out.push_back(line);
    return out;
  }

 private:
  // The next whole line, or "" when none comes within timeout_ms (-1: wait for it).
  std::string next_line(int timeout_ms) {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
      char chunk[256];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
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
  for (const Case& c : {Case{"dismiss-create", VaultError::Locked},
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
  // A session whose key the two sides derived differently (kwalletd5 does, about once in 256), its
  // secret not decrypting or decrypting to another length: the same item reads on a fresh session,
  // for each kind of read.
  for (int run = 0; run < 6; ++run) {
    const int op = run % 3;
    FakeService service({run < 3 ? "garbled-once" : "misread-once", "primary", kSecretHex});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;
    if (op == 0) {
      auto probe = vault.probe_key("primary");
      ASSERT_TRUE(probe.has_value()) << error_text(probe.error());
      EXPECT_EQ(*probe, KeyState::Present);
      continue;
    }
    auto r = op == 1 ? vault.load_key("primary") : vault.load_or_create_key("primary", false);
    ASSERT_TRUE(r.has_value()) << op << ": " << error_text(r.error());
    EXPECT_EQ((*r)[31], 0x1f);
  }
  {
    FakeService service({"dismiss-delete", "primary", kSecretHex});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;
    EXPECT_EQ(vault.erase_key("primary").error(), VaultError::Locked);
    EXPECT_EQ(*vault.probe_key("primary"), KeyState::Present);  // still there
  }
}

using Calls = std::vector<std::string>;

// The first start's key reads only where the service shows it: through an unlock when a
// collection or the item is locked, and as erased only when every collection is unlocked and the
// default one exists. Each ask is made once for the vault object: a second load asks nothing.
TEST(FakeServiceTest, TheKeyIsErasedOnlyWhereTheServiceShowsItGone) {
  const std::string collection = "/org/freedesktop/secrets/collection/login";
  const std::string item = collection + "/i1";
  struct Case {
    const char* modes;
    bool planted;
    bool read;            // the secret reads on the first load
    VaultError expected;  // else the first load's failure
    Calls first;          // the asks the first load makes
    VaultError again;     // the second load's failure when the first failed
  };
  const Case cases[] = {
      {"normal", false, false, VaultError::KeyErased, {}, VaultError::KeyErased},
      // A locked database that lists none of its items: not an erased key.
      {"locked-hidden", false, false, VaultError::Locked, {"unlock " + collection, "prompt"}, VaultError::Locked},
      {"locked-hidden", true, false, VaultError::Locked, {"unlock " + collection, "prompt"}, VaultError::Locked},
      {"locked-hidden,prompt-accept", true, true, {}, {"unlock " + collection, "prompt"}, {}},
      // Unlocked, but the item is still not there: now it is gone.
      {"locked-hidden,prompt-accept", false, false, VaultError::KeyErased, {"unlock " + collection, "prompt"},
       VaultError::KeyErased},
      // An item locked for this client until it asks, behind a locked database or not.
      {"locked-item", true, false, VaultError::Locked, {"unlock " + item, "prompt"}, VaultError::Locked},
      {"locked-item,prompt-accept", true, true, {}, {"unlock " + item, "prompt"}, {}},
      {"locked-hidden,locked-item,prompt-accept", true, true, {},
       {"unlock " + collection, "prompt", "unlock " + item, "prompt"}, {}},
      // No default collection, or none at all: the service is not ready, nothing is created.
      {"no-alias", false, false, VaultError::Unavailable, {}, VaultError::Unavailable},
      {"no-collection", false, false, VaultError::Unavailable, {}, VaultError::Unavailable},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{c.modes};
    if (c.planted) args.insert(args.end(), {"primary", kSecretHex});
    FakeService service(args);
    ASSERT_TRUE(service.ready()) << c.modes;
    SecretServiceVault vault;
    auto first = vault.load_or_create_key("primary", false);
    EXPECT_EQ(service.calls(), c.first) << c.modes << (c.planted ? " with the item" : "");
    if (c.read) {
      ASSERT_TRUE(first.has_value()) << c.modes << ": " << error_text(first.error());
      EXPECT_EQ((*first)[31], 0x1f);
      continue;
    }
    ASSERT_FALSE(first.has_value()) << c.modes;
    EXPECT_EQ(first.error(), c.expected) << c.modes << ": " << error_text(first.error());
    auto again = vault.load_or_create_key("primary", false);
    ASSERT_FALSE(again.has_value()) << c.modes;
    EXPECT_EQ(again.error(), c.again) << c.modes;
    EXPECT_EQ(service.calls(), Calls{}) << c.modes << ": asked twice";
    // A vault object of a new start asks again for what is still locked.
    SecretServiceVault next;
    (void)next.load_or_create_key("primary", false);
    const bool answered = std::string(c.modes).find("prompt-accept") != std::string::npos;
    EXPECT_EQ(service.calls(), answered ? Calls{} : c.first) << c.modes << " after a new start";
  }
}

// With no default collection on the first start, the vault asks the service once for one and
// keeps its key there; a dismissed ask leaves the service not ready until the next start.
TEST(FakeServiceTest, AFirstStartWithoutADefaultCollectionCreatesOne) {
  {
    FakeService service({"no-collection,prompt-accept"});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;
    auto created = vault.load_or_create_key("primary", true);
    ASSERT_TRUE(created.has_value()) << error_text(created.error());
    EXPECT_EQ(service.calls(), (Calls{"create-collection default", "prompt"}));
    auto again = vault.load_or_create_key("primary", false);
    ASSERT_TRUE(again.has_value()) << error_text(again.error());
    EXPECT_TRUE(base::constant_time_equal(created->view(), again->view()));
    EXPECT_EQ(service.calls(), Calls{});
  }
  for (const char* modes : {"no-collection", "no-alias"}) {
    FakeService service({modes});
    ASSERT_TRUE(service.ready()) << modes;
    SecretServiceVault vault;
    EXPECT_EQ(vault.load_or_create_key("primary", true).error(), VaultError::Locked) << modes;
    EXPECT_EQ(service.calls(), (Calls{"create-collection default", "prompt"})) << modes;
    EXPECT_EQ(vault.load_or_create_key("primary", true).error(), VaultError::Unavailable) << modes;
    EXPECT_EQ(service.calls(), Calls{}) << modes;
  }
}

// A prompt nobody answers is dismissed at the vault's limit instead of holding the caller, and a
// service that leaves the bus while its prompt shows (libsecret never ends that prompt) is not
// waited for at all.
TEST(FakeServiceTest, AnUnansweredPromptEndsAtTheLimit) {
  {
    FakeService service({"locked-item,prompt-vanish", "primary", kSecretHex});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;  // the full limit
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vault.load_or_create_key("primary", false).error(), VaultError::Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  FakeService service({"locked-item,prompt-ignore", "primary", kSecretHex});
  ASSERT_TRUE(service.ready());
  SecretServiceVault vault(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vault.load_or_create_key("primary", false).error(), VaultError::Locked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto calls = service.calls();
  // libsecret dismisses the prompt it gave up on; the service may see that after the vault returned.
  for (int i = 0; i < 100 && calls.size() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    auto more = service.calls();
    calls.insert(calls.end(), more.begin(), more.end());
  }
  EXPECT_EQ(calls, (Calls{"unlock /org/freedesktop/secrets/collection/login/i1", "prompt", "dismiss"}));
}

}  // namespace
}  // namespace korvane::vault
