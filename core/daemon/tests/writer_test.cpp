// The writers against the reader: every command and record written and read back equal, the
// exact text of the writer, and Python's reading of the key order.
#include "decode_support.hpp"

#include <cstdio>
#include <fstream>

namespace korvane::daemon::test {
namespace {

using namespace core::cmd;

// The keys a command's object holds after "command": its fields in declaration order, without
// optional fields that hold no value.
template <class C>
std::string expected_keys(const C& c) {
  // Builds the comma-separated key list by walking the command's own fields() tuple, so the
  // expectation follows the declared order. SetDevicePower{80, true, std::nullopt} gives
  // "battery_percent,charging", and a command without fields gives an empty string.
  std::string keys;
  std::apply(
      [&](const auto&... f) {
        // A command without fields makes the fold below expand to nothing, which leaves this
        // lambda uncalled; the cast to void keeps that case free of an unused-variable warning.
        auto one = [&](const auto& fd) {
          using M = typename std::decay_t<decltype(fd)>::member_type;
          // Decided per field type at compile time: a member without has_value() skips the
          // run-time test and its key is listed unconditionally.
          if constexpr (requires(const M& m) { m.has_value(); }) {
            if (!(c.*(fd.member)).has_value()) return;
          }
          keys += (keys.empty() ? "" : ",") + std::string(fd.key);
        };
        (void)one;
        (one(f), ...);
      },
      C::fields());
  return keys;
}

// The shared input of the round-trip and key-order tests, so a case added here is covered by both.
std::vector<core::CoreCommand> variants() {
  auto all = every_command();
  // Every other variant of the tagged records and recipients, and empty optionals.
  all.push_back(NetworkGoogleFinish{SignInIdToken{"tok"}});
  all.push_back(NetworkGoogleFinish{SignInEnded{core::SignInEndReason::unavailable}});
  all.push_back(SendCodingInput{device(2), "s", CodingKeys{{0, 255}}});
  // 2^64 - 1, the largest 64-bit sequence number; a reader that went through a double would round
  // it and fail the equality check.
  all.push_back(SendCodingInput{device(2), "s", CodingCancel{18446744073709551615u}});
  all.push_back(SetDevicePower{});
  all.push_back(SetDeviceLabel{});
  all.push_back(NetworkGoogleBegin{});
  // envelope() is addressed to a group, as the exact-text test shows, so the recipient is replaced
  // to cover a conversation as well.
  auto e = envelope();
  e.recipient = protocol::Recipient::to_conversation(uuid(9));
  all.push_back(ReceiveEnvelope{e});
  return all;
}

TEST(Writer, EveryCommandReadsBackEqual) {
  for (const auto& c : variants()) {
    std::string text = write_command(c);
    auto back = read_command(text);
    // ASSERT rather than EXPECT, because back.value() on the next line needs a successful read; a
    // mere inequality lets the loop go on to the other commands.
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(back.value() == c) << text;
  }
}

TEST(Writer, ExactText) {
  EXPECT_EQ(write_command(ListServices{}), R"({"command":"list_services"})");
  EXPECT_EQ(write_command(SetPathSwitch{core::PathSwitch::hole_punching, false}),
            R"({"command":"set_path_switch","switch":"hole_punching","enabled":false})");
  // An optional without a value drops its key altogether instead of writing null.
  EXPECT_EQ(write_command(SetDevicePower{80, true, std::nullopt}),
            R"({"command":"set_device_power","battery_percent":80,"charging":true})");
  EXPECT_EQ(write_command(CancelPairing{uuid(1)}), R"({"command":"cancel_pairing","session_id":")" + uuid_text(1) + "\"}");
  EXPECT_EQ(write_command(SendCodingInput{device(1), "s", CodingCancel{3}}),
            R"({"command":"send_coding_input","peer_device_id":")" + device_text(1) +
                R"(","session_id":"s","action":{"kind":"cancel","seq":3}})");
  EXPECT_EQ(write_command(PostClipboard{"a\"\\\n\x01\x7f\xc3\xa9", false}),
            "{\"command\":\"post_clipboard\",\"text\":\"a\\\"\\\\\\n\\u0001\x7f\xc3\xa9\",\"sensitive\":false}");
  auto e = envelope();
  e.optional.clear();
  std::string text = write_command(QueueEnvelope{e});
  EXPECT_NE(text.find(R"("replay":{"nonce":[)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("recipient":{"kind":"group","id":")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("optional":{}})"), std::string::npos) << text;  // written even when empty
}

TEST(Writer, PythonSeesDeclarationOrder) {
  std::string path = ::testing::TempDir() + "command_order.txt";
  {
    // One line per command: expected keys, a tab, the written JSON. The enclosing block closes the
    // stream, so the file is flushed before the script opens it.
    std::ofstream out(path, std::ios::binary);
    for (const auto& c : variants())
      out << std::visit([](const auto& k) { return expected_keys(k); }, c.kind) << '\t' << write_command(c) << '\n';
  }
  // Standard error is merged into the pipe so that a Python traceback shows up in the failure
  // message.
  std::string cmd = "python3 " KORVANE_DAEMON_TESTS_DIR "/check_order.py " + path + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Called after the pipe is read to its end, so the script can finish its output first; zero
  // means it exited normally with status 0.
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("checked"), std::string::npos) << output;
}

}  // namespace
}  // namespace korvane::daemon::test
