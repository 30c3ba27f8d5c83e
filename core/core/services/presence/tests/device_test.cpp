// The device commands on a real encrypted store: the defaults and the chosen label written and
// reported back as device_profile_changed, the label rule refusing a write with an error and
// leaving the stored label alone, the power readings replaced whole, the profile pass after a
// successful write only, and nothing but not_initialized before the core has initialized.
#include "../../../../storage/tests/test_util.hpp"

#include <korvane/presence/device.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>

#include <async/task.hpp>

#include <gtest/gtest.h>

namespace korvane::presence {
namespace {

namespace cmd = core::cmd;
namespace ev = core::events;
namespace rq = storage::request;
using storage::testing::TempDir;
using storage::testing::test_secret;

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto handle = async::spawn(io, std::move(aw));
  io.run();
  auto r = handle.try_join();
  EXPECT_TRUE(r.has_value() && r->has_value());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

std::array<uint8_t, 32> key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

// One store, the commands on it and every event they publish.
struct Fixture {
  Fixture() {
    auto store = storage::open_store(dir.path(), test_secret());
    EXPECT_TRUE(store.has_value());
    auto spawned = storage::spawn_worker(std::move(*store), test_secret());
    EXPECT_TRUE(spawned.has_value());
    owner = std::make_shared<storage::StorageOwner>(std::move(*spawned));
    DevicePorts ports;
    ports.initialized = [this] { return initialized; };
    ports.link = [this]() -> std::optional<DeviceLink> {
      if (!identity) return std::nullopt;
      return DeviceLink{owner, self};
    };
    ports.profile_pass = [this]() -> asio::awaitable<void> {
      ++passes;
      co_return;
    };
    commands.emplace(std::move(ports), core_events::EventSender(tx));
  }

  // Runs one command and returns what it published.
  std::vector<std::string> send(core::CoreCommand c);

  std::optional<base::Bytes> record(std::string key) {
    return run([&]() -> asio::awaitable<std::optional<base::Bytes>> {
      auto got = co_await storage_owner::request<std::optional<base::Bytes>>(
          *owner, [&](auto reply) { return rq::LoadRecord{key, std::move(reply)}; });
      EXPECT_TRUE(got);
      co_return got ? *got : std::nullopt;
    }());
  }

  void put(std::string key, base::Bytes value) {
    run([&]() -> asio::awaitable<void> {
      auto done = co_await storage_owner::request<void>(
          *owner, [&](auto reply) { return rq::PutRecord{key, value, std::move(reply)}; });
      EXPECT_TRUE(done);
    }());
  }

  TempDir dir;
  std::shared_ptr<storage::StorageOwner> owner;
  DeviceId self = protocol::device_id_from_key(key(9));
  bool initialized = true;
  bool identity = true;
  int passes = 0;
  async::broadcast::Sender<core::CoreEvent> tx{async::broadcast::channel<core::CoreEvent>(64).first};
  async::broadcast::Receiver<core::CoreEvent> rx{tx.subscribe()};
  std::optional<DeviceCommands> commands;
};

// Events in a comparable text form: the profile's fields, an error's code, else the kind's index.
std::string text(const core::CoreEvent& e) {
  if (const auto* p = std::get_if<ev::DeviceProfileChanged>(&e))
    return "profile " + protocol::device_id_text(p->device_id) + " " + p->label + " " + (p->is_chosen ? "chosen" : "default") +
           " " + std::to_string(int(p->platform));
  if (const auto* err = std::get_if<ev::Error>(&e)) return "error " + std::string(core::error_text(err->code));
  return "event " + std::to_string(e.index());
}

std::string changed(const DeviceId& self, std::string label, bool chosen,
                    protocol::DevicePlatform platform = protocol::DevicePlatform::Linux) {
  return text(ev::DeviceProfileChanged{self, std::move(label), chosen, platform});
}
std::string error(CoreErrorCode code) { return text(ev::Error{code}); }

std::vector<std::string> Fixture::send(core::CoreCommand c) {
  run([&]() -> asio::awaitable<void> { co_await commands->handle(c); }());
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(text(*e));
  return out;
}

cmd::SetDeviceDefaults defaults(std::string label, std::array<uint8_t, 32> hardware_key = key(3)) {
  return cmd::SetDeviceDefaults{std::move(label), protocol::DevicePlatform::Linux, hardware_key};
}
cmd::SetDeviceLabel label(std::optional<std::string> text) { return cmd::SetDeviceLabel{std::move(text)}; }

TEST(PresenceDevice, DefaultsAreStoredAndReportedThenAProfilePassFollows) {
  Fixture f;
  // Nothing stored yet: the describe step has nothing to report.
  EXPECT_TRUE(f.send(cmd::DescribeDevice{}).empty());

  EXPECT_EQ(f.send(defaults("Desk")), std::vector{changed(f.self, "Desk", false)});
  EXPECT_EQ(f.passes, 1);
  EXPECT_EQ(f.record("device/default-label/v1"), bytes("Desk"));
  EXPECT_EQ(f.record("device/platform/v1"), (base::Bytes{1}));
  EXPECT_EQ(f.record("device/hardware-key/v1"), base::Bytes(32, 3));
  EXPECT_FALSE(f.record("device/label/v1"));

  // An all-zero hardware key or a label failing the rule is refused whole: an error, no report,
  // no profile pass, the earlier defaults kept.
  EXPECT_EQ(f.send(defaults("Desk 2", key(0))), std::vector{error(CoreErrorCode::invalid_input)});
  EXPECT_EQ(f.send(defaults(" Desk 2")), std::vector{error(CoreErrorCode::invalid_input)});
  EXPECT_EQ(f.passes, 1);
  EXPECT_EQ(f.send(cmd::DescribeDevice{}), std::vector{changed(f.self, "Desk", false)});
  EXPECT_EQ(f.passes, 1);
}

TEST(PresenceDevice, TheLabelRuleDecidesWhichChosenLabelsAreStored) {
  Fixture f;
  ASSERT_EQ(f.send(defaults("Desk")).size(), 1u);
  ASSERT_EQ(f.send(label("Studio")), std::vector{changed(f.self, "Studio", true)});
  const std::string multibyte = std::string(31, 'a') + "\xC3\xA9" + std::string(31, 'b');  // 64 bytes
  struct Case {
    const char* name;
    std::string label;
    bool stored;
  };
  const Case cases[] = {
      {"64 bytes", std::string(64, 'x'), true},
      {"64 bytes ending in a two-byte character", multibyte, true},
      {"inner blank", "Work laptop", true},
      {"non-Latin", "\xE5\xB7\xA5\xE4\xBD\x9C", true},
      {"65 bytes", std::string(65, 'x'), false},
      {"65 bytes with a two-byte character", multibyte + "c", false},
      {"empty", "", false},
      {"leading blank", " Studio", false},
      {"trailing blank", "Studio ", false},
      {"trailing tab", "Studio\t", false},
      {"leading no-break space", "\xC2\xA0Studio", false},
      {"trailing ideographic space", "Studio\xE3\x80\x80", false},
      {"control character", "Stu\x01" "dio", false},
      {"line feed", "Stu\ndio", false},
      {"delete", "Stu\x7F" "dio", false},
      {"C1 control", "Stu\xC2\x85" "dio", false},
      {"zero-width space", "Stu\xE2\x80\x8B" "dio", false},
      {"right-to-left override", "Stu\xE2\x80\xAE" "dio", false},
      {"byte order mark", "\xEF\xBB\xBF" "Studio", false},
      {"soft hyphen", "Stu\xC2\xAD" "dio", false},
      {"not UTF-8", "Stu\xFF" "dio", false},
  };
  std::string stored = "Studio";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int passes = f.passes;
    auto events = f.send(label(c.label));
    if (c.stored) {
      stored = c.label;
      EXPECT_EQ(events, std::vector{changed(f.self, stored, true)});
      EXPECT_EQ(f.passes, passes + 1);
    } else {
      EXPECT_EQ(events, std::vector{error(CoreErrorCode::invalid_input)});
      EXPECT_EQ(f.passes, passes);
    }
    EXPECT_EQ(f.record("device/label/v1"), bytes(stored));
  }

  // No label: the chosen one is removed and the default applies again.
  EXPECT_EQ(f.send(label(std::nullopt)), std::vector{changed(f.self, "Desk", false)});
  EXPECT_FALSE(f.record("device/label/v1"));
  EXPECT_EQ(f.record("device/default-label/v1"), bytes("Desk"));
}

TEST(PresenceDevice, PowerReadingsAreReplacedWholeAndOnlyReported) {
  Fixture f;
  // Without a stored profile the command still takes the readings, reporting nothing.
  EXPECT_TRUE(f.send(cmd::SetDevicePower{50, true, false}).empty());
  EXPECT_EQ(f.commands->power(), (PowerState{50, true, false}));
  ASSERT_EQ(f.send(defaults("Desk")).size(), 1u);
  const int passes = f.passes;
  EXPECT_EQ(f.send(cmd::SetDevicePower{7, std::nullopt, std::nullopt}), std::vector{changed(f.self, "Desk", false)});
  EXPECT_EQ(f.commands->power(), (PowerState{7, std::nullopt, std::nullopt}));
  EXPECT_EQ(f.passes, passes);
}

TEST(PresenceDevice, AnInvalidStoredProfileIsReportedAsAnError) {
  Fixture f;
  ASSERT_EQ(f.send(defaults("Desk")).size(), 1u);
  f.put("device/platform/v1", base::Bytes{7});
  EXPECT_EQ(f.send(cmd::DescribeDevice{}),
            std::vector{changed(f.self, "Desk", false, protocol::DevicePlatform::Unspecified)});
  f.put("device/hardware-key/v1", base::Bytes(31, 3));
  EXPECT_EQ(f.send(cmd::DescribeDevice{}), std::vector{error(CoreErrorCode::invalid_input)});
  // The label write itself succeeds; its report is the error, and the profile pass still runs.
  const int passes = f.passes;
  EXPECT_EQ(f.send(label("Studio")), std::vector{error(CoreErrorCode::invalid_input)});
  EXPECT_EQ(f.passes, passes + 1);
}

TEST(PresenceDevice, BeforeTheCoreIsInitializedEveryCommandGivesNotInitialized) {
  Fixture f;
  f.initialized = false;
  const core::CoreCommand commands[] = {defaults("Desk"), cmd::SetDevicePower{50, true, false}, label("Studio"),
                                        cmd::DescribeDevice{}};
  for (const auto& c : commands) {
    SCOPED_TRACE(std::string(c.name()));
    EXPECT_EQ(f.send(c), std::vector{error(CoreErrorCode::not_initialized)});
  }
  EXPECT_EQ(f.commands->power(), PowerState{});
  EXPECT_EQ(f.passes, 0);
  EXPECT_FALSE(f.record("device/hardware-key/v1"));
  // Initialized but without a loaded identity: a write cannot be made, a describe reports nothing.
  f.initialized = true;
  f.identity = false;
  EXPECT_EQ(f.send(defaults("Desk")), std::vector{error(CoreErrorCode::not_initialized)});
  EXPECT_TRUE(f.send(cmd::DescribeDevice{}).empty());
  // Commands of the other route-4 family are not these commands' business.
  EXPECT_TRUE(f.send(cmd::GetNetworkAccount{}).empty());
}

}  // namespace
}  // namespace korvane::presence
