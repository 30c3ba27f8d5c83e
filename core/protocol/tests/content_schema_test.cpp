// The arm numbers of the application content schema, checked through protoc against the keys
// that every arm's canonical encoding starts with.
#include "support.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using test::hex;

TEST(ContentSchema, ArmKeys) {
  struct Arm {
    const char* member;
    const char* key;
  } arms[] = {
      {"chat_message", "0a"},          {"acknowledgement", "12"},       {"capability_update", "32"},
      {"clipboard_post", "3a"},        {"clipboard_removal", "42"},     {"device_profile", "4a"},
      {"presence_beacon", "62"},       {"group_record", "7a"},          {"group_message", "8201"},
      {"group_history_request", "8a01"}, {"group_history_response", "9201"}, {"file_offer", "9a01"},
      {"file_chunk_request", "a201"},  {"file_chunk", "aa01"},          {"file_transfer_control", "b201"},
      {"mls_key_package_refresh", "ba01"}, {"capability_state", "c201"}, {"audio_session", "ca01"},
      {"webcam_session", "d201"},      {"mirror_session", "da01"},      {"hotspot", "e201"},
      {"unlock", "ea01"},              {"session_lock", "f201"},        {"coding", "fa01"},
      {"microphone_session", "8202"},
  };
  for (const auto& a : arms) {
    base::Bytes bytes = test::protoc_encode("ApplicationContentV1", std::string(a.member) + " {}");
    EXPECT_EQ(base::hex_encode(bytes), std::string(a.key) + "00") << a.member;
  }
}

// Session steps start at field 10; an empty step is written as its key and a zero length.
TEST(ContentSchema, SessionSteps) {
  struct Step {
    const char* type;
    const char* text;
    const char* hex;
  } steps[] = {
      {"UnlockV1", "request {}", "6a00"},        {"UnlockV1", "forget {}", "8a0100"},
      {"SessionLockV1", "request {}", "5200"},   {"HotspotV1", "offline {}", "820100"},
      {"CodingV1", "list {}", "5200"},           {"CodingV1", "empty {}", "aa0100"},
      {"MirrorSessionV1", "control_changed {}", "7200"},
      {"AudioSessionV1", "bluetooth_state { state: 5 }", "8a01020805"},
      {"MicrophoneSessionV1", "request {}", "5200"},
      {"WebcamSessionV1", "switch_camera { facing: 2 }", "72020802"},
  };
  for (const auto& s : steps)
    EXPECT_EQ(base::hex_encode(test::protoc_encode(s.type, s.text)), s.hex) << s.type << " " << s.text;
}

}  // namespace
}  // namespace korvane
