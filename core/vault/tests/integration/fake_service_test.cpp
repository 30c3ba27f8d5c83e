// The Secret Service vault against a small fake service (tests/integration/fake_secret_service.py)
// for what a headless keyring cannot show: dismissed, answered and unanswered prompts, a service
// that leaves while its prompt shows, a locked collection that lists no items, an unlock done in
// another program, no default collection, an item that vanishes after creation or is stored
// garbled, a service that offers only plain transfers, undecryptable secrets.
#include <korvane/vault/vault.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <optional>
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
    stop();
    ::close(out_);
  }
  bool ready() const { return ready_; }

  // Ends the service (as its user quitting it would) and waits until its name is gone.
  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (int i = 0; i < 500 && service_on_bus(); ++i) std::this_thread::sleep_for(10ms);
  }

  // The user unlocks everything in the service's own window (mode kwallet: opens the wallet the
  // KDE way); returns once the service reports it done.
  bool unlock_elsewhere() {
    ::kill(pid_, SIGUSR1);
    for (std::string line; !(line = next_line(30'000)).empty();)
      if (line == "elsewhere") return true;
    return false;
  }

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
    // A refused session (kwalletd5 refuses a public value libsecret sent one byte short) is
    // followed by another with a new key pair, within the same call.
    FakeService service({"refuse-session-once", "primary", kSecretHex});
    ASSERT_TRUE(service.ready());
    SecretServiceVault vault;
    auto r = vault.load_key("primary");
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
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

// Waits, with a generous bound, until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The failure of a result, nullopt for a success.
template <class R>
std::optional<VaultError> failure(const R& r) {
  if (r.has_value()) return std::nullopt;
  return r.error();
}

const std::string kCollection = "/org/freedesktop/secrets/collection/login";
const std::string kItem = kCollection + "/i1";

// A prompt nobody answers is waited on, never dismissed, and shows as a wait on the user; it ends
// only with its service.
TEST(FakeServiceTest, AnUnansweredPromptIsWaitedOnUntilItsServiceEnds) {
  FakeService service({"locked-item,prompt-ignore", "primary", kSecretHex});
  ASSERT_TRUE(service.ready());
  SecretServiceVault vault;
  EXPECT_FALSE(vault.asking_user());
  std::atomic<bool> returned{false};
  base::Result<base::SecretBytes, VaultError> result = base::unexpected(VaultError::Protocol);
  std::thread load([&] {
    result = vault.load_or_create_key("primary", false);
    returned = true;
  });
  // Expectations only until the call ended: the thread is joined whatever they find.
  EXPECT_TRUE(eventually([&] { return vault.asking_user() || returned; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(vault.asking_user());
  service.stop();
  load.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VaultError::Unavailable);
  EXPECT_FALSE(vault.asking_user());
  EXPECT_EQ(service.calls(), (Calls{"unlock " + kItem, "prompt"}));  // and no "dismiss"
}

// A service that leaves the bus, or hands its name to another process, while its prompt shows never
// heard the user's answer: the ask is not used up, and the service that is back is asked once.
TEST(FakeServiceTest, AServiceThatLeftDuringItsPromptIsAskedAgainOnce) {
  for (const char* mode : {"prompt-vanish", "prompt-release"}) {
    SecretServiceVault vault;
    {
      FakeService gone({std::string("locked-item,") + mode, "primary", kSecretHex});
      ASSERT_TRUE(gone.ready()) << mode;
      auto first = vault.load_or_create_key("primary", false);
      ASSERT_FALSE(first.has_value()) << mode;
      EXPECT_EQ(first.error(), VaultError::Unavailable) << mode;
      EXPECT_EQ(gone.calls(), (Calls{"unlock " + kItem, "prompt"})) << mode;
      EXPECT_FALSE(vault.asking_user()) << mode;
    }
    FakeService back({"locked-item", "primary", kSecretHex});  // whose user dismisses the prompt
    ASSERT_TRUE(back.ready()) << mode;
    EXPECT_EQ(vault.load_or_create_key("primary", false).error(), VaultError::Locked) << mode;
    EXPECT_EQ(back.calls(), (Calls{"unlock " + kItem, "prompt"})) << mode;
    EXPECT_EQ(vault.load_or_create_key("primary", false).error(), VaultError::Locked) << mode;
    EXPECT_EQ(back.calls(), Calls{}) << mode << ": asked again after the user's answer";
  }
}

// After the user dismissed the ask, no call asks again, but an unlock done in another program is
// seen at the next call: in the collection's state, or, where KWallet serves the collection and
// keeps showing it locked, in KWallet's own answer, after which the unlock shows no dialog.
TEST(FakeServiceTest, AfterADismissalAnUnlockElsewhereIsPickedUp) {
  struct Case {
    const char* modes;
    Calls after;  // the calls of the load after the unlock elsewhere
  };
  const Case cases[] = {
      {"locked-hidden", {}},
      {"kwallet", {"unlock " + kCollection, "prompt open-wallet"}},
  };
  for (const Case& c : cases) {
    FakeService service({c.modes, "primary", kSecretHex});
    ASSERT_TRUE(service.ready()) << c.modes;
    SecretServiceVault vault;
    EXPECT_EQ(vault.load_or_create_key("primary", false).error(), VaultError::Locked) << c.modes;
    EXPECT_EQ(service.calls(), (Calls{"unlock " + kCollection, "prompt"})) << c.modes;
    EXPECT_EQ(vault.load_or_create_key("primary", false).error(), VaultError::Locked) << c.modes;
    EXPECT_EQ(service.calls(), Calls{}) << c.modes << ": asked twice";
    ASSERT_TRUE(service.unlock_elsewhere()) << c.modes;
    auto read = vault.load_or_create_key("primary", false);
    ASSERT_TRUE(read.has_value()) << c.modes << ": " << error_text(read.error());
    EXPECT_EQ((*read)[31], 0x1f);
    EXPECT_EQ(service.calls(), c.after) << c.modes;
  }
}

// A search over a locked collection is what KeePassXC answers with its own unlock dialog: no
// operation searches one, and where the key may hide in it, it counts as locked, not absent.
TEST(FakeServiceTest, NoSearchReachesALockedCollection) {
  FakeService service({"locked-hidden,log-search", "primary", kSecretHex});
  ASSERT_TRUE(service.ready());
  SecretServiceVault vault;
  EXPECT_EQ(vault.load_or_create_key("primary", false).error(), VaultError::Locked);
  EXPECT_EQ(service.calls(), (Calls{"unlock " + kCollection, "prompt"}));
  auto probed = vault.probe_key("primary");
  EXPECT_TRUE(probed.has_value() && *probed == KeyState::LockedKey);
  EXPECT_EQ(failure(vault.load_key("primary")), VaultError::Locked);
  EXPECT_EQ(failure(vault.erase_key("primary")), VaultError::Locked);
  EXPECT_EQ(service.calls(), Calls{});
  ASSERT_TRUE(service.unlock_elsewhere());
  auto read = vault.load_key("primary");
  ASSERT_TRUE(read.has_value()) << error_text(read.error());
  EXPECT_EQ(service.calls(), Calls{"search-collection " + kCollection});
}

// A new key is handed out only once it reads back, on a fresh session, as drawn; an item that
// does not, or that a failed write left behind, is replaced, a bounded number of times. With no
// store yet, an item of ours that does not read validly is replaced too; with a store, it is left
// alone.
TEST(FakeServiceTest, ANewKeyIsReturnedOnlyOnceItReadsBack) {
  constexpr char kShortHex[] = "000102030405060708090a0b0c0d0e0f";  // 16 bytes: malformed
  struct Case {
    const char* modes;
    const char* planted;  // hex of a planted item, or nullptr
    bool may_create;
    bool created;         // a key comes back
    VaultError expected;  // else the failure
  };
  const Case cases[] = {
      {"garbled-create", nullptr, true, true, {}},
      {"garbled-create-always", nullptr, true, false, VaultError::Protocol},
      {"failed-create", nullptr, true, true, {}},
      {"normal", kShortHex, true, true, {}},
      {"normal", kShortHex, false, false, VaultError::MalformedSecret},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{c.modes};
    if (c.planted) args.insert(args.end(), {"primary", c.planted});
    FakeService service(args);
    ASSERT_TRUE(service.ready()) << c.modes;
    SecretServiceVault vault;
    auto key = vault.load_or_create_key("primary", c.may_create);
    if (!c.created) {
      ASSERT_FALSE(key.has_value()) << c.modes;
      EXPECT_EQ(key.error(), c.expected) << c.modes << ": " << error_text(key.error());
      if (c.planted) {  // left in place
        EXPECT_EQ(SecretServiceVault().probe_key("primary").error(), VaultError::MalformedSecret);
      }
      continue;
    }
    ASSERT_TRUE(key.has_value()) << c.modes << ": " << error_text(key.error());
    // One item is left, and it holds the key that was returned.
    SecretServiceVault next;
    EXPECT_EQ(*next.probe_key("primary"), KeyState::Present) << c.modes;
    auto stored = next.load_key("primary");
    ASSERT_TRUE(stored.has_value()) << c.modes << ": " << error_text(stored.error());
    EXPECT_TRUE(base::constant_time_equal(key->view(), stored->view())) << c.modes;
  }
}

}  // namespace
}  // namespace korvane::vault
