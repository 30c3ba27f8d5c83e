// Every body we write against two independent CBOR implementations: python3-cbor2 reads each
// one and writes it back to the same bytes, and cborg (npm) decodes each one under its strict
// options; both must see the same values.
#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/envelope.hpp>
#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/sign_in.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace korvane::peer_bodies {
namespace {

// Names must be unique and free of spaces, because each one becomes the first word of a line and
// later the key that pairs the two decoders' answers.
std::vector<std::pair<std::string, base::Bytes>> corpus() {
  std::vector<std::pair<std::string, base::Bytes>> out;
  auto add = [&](std::string name, base::Bytes b) { out.emplace_back(std::move(name), std::move(b)); };
  int n = 0;
  // The numbers fall on different integer widths: 24 is the first that needs a byte after the
  // head, 500 needs two and 70000 needs four. The version text ends in a two-byte UTF-8 character,
  // so its length of 8 bytes differs from its 7 characters.
  for (const AccountRequest& r : std::vector<AccountRequest>{
           {AccountRequest::SignOut{}}, {AccountRequest::Status{}}, {AccountRequest::ListDevices{}},
           {AccountRequest::RemoveDevice{"12D3KooWabc"}}, {AccountRequest::ReportVersion{"0.1.0 \xc3\xa9"}},
           {AdminRequest{AdminRequest::ListAccounts{24, 70000}}}, {AdminRequest{AdminRequest::SetRole{"a@b", AccountRole::support}}},
           {AdminRequest{AdminRequest::Suspend{"a@b"}}}, {AdminRequest{AdminRequest::Resume{"a@b"}}},
           {AdminRequest{AdminRequest::DeleteAccount{"a@b"}}}, {AdminRequest{AdminRequest::ReadAudit{500}}},
           {AdminRequest{AdminRequest::ExpireDevice{"p"}}}, {AdminRequest{AdminRequest::ForgetRemoval{"p"}}},
           {AdminRequest{AdminRequest::Versions{30}}}})
    add("account-request-" + std::to_string(n++), AccountCodec::write_request(r));
  // UINT64_MAX is the largest integer CBOR can hold in eight bytes, and 4294967296 is the first
  // that no longer fits in four.
  AccountStatus full{true, "a@b", AccountRole::admin, 70000, "acc", 1700000000000, UINT64_MAX,
                     {Member{"p1", DevicePlatform::android, 5}, Member{"p2", DevicePlatform::other, 4294967296}}};
  // Numbering starts again for the responses; their own prefix keeps the names distinct.
  n = 0;
  for (const AccountResponse& r : std::vector<AccountResponse>{
           {AccountStatus{}}, {full}, {AccountResponse::Done{}}, {AccountResponse::Error{AccountErrorCode::not_signed_in}},
           {AccountResponse::Devices{{DeviceEntry{"abc", DevicePlatform::linux, 1700000000000, true},
                                      DeviceEntry{"def", DevicePlatform::windows, 0, false}}}},
           {AccountResponse::Accounts{{AccountEntry{"e", AccountRole::user, false, 255, 1700000000000}}}},
           {AccountResponse::Audit{{AuditEntry{1700000000000, "actor", "action", "target"}}}},
           {AccountResponse::Versions{{VersionCount{DevicePlatform::android, "1.0", 65536}}}}})
    add("account-response-" + std::to_string(n++), AccountCodec::write_response(r));
  add("sign-in-request-3", SignInCodec::write_request({{SignInProof::GoogleIdToken{"eyJ.x.y"}},
                                                      "00112233445566778899aabbccddeeff", DevicePlatform::linux, std::nullopt}));
  // The device key adds the fourth entry, and at 64 characters its length no longer fits in the
  // text head's first byte.
  add("sign-in-request-4", SignInCodec::write_request({{SignInProof::GoogleCode{"c", "v", "http://127.0.0.1:4000/"}}, "s",
                                                      DevicePlatform::other, std::string(64, 'a')}));
  add("sign-in-response-status", SignInCodec::write_response({full}));
  add("sign-in-response-error", SignInCodec::write_response({SignInResponse::Error{"invalid_proof"}}));
  add("notice", AccountNoticeCodec::write_request(AccountNotice::changed));
  add("empty-answer", AccountNoticeCodec::write_response({}));
  // The fixed seed gives the same bytes on every run, so a disagreement can be reproduced. Random
  // values mix elements of one byte (below 24) with elements of two, and 70000 of them need an
  // array length of four bytes.
  std::mt19937 rng(7);
  base::Bytes envelope(70000);
  for (auto& b : envelope) b = static_cast<uint8_t>(rng());
  add("envelope-request", EnvelopeCodec::write_request({envelope}));
  add("envelope-request-empty", EnvelopeCodec::write_request({}));
  EnvelopeAck ack;
  // The steps of 17 run from 0 to 255 (15 * 17), so the id covers both element widths without
  // overflowing a byte.
  for (size_t i = 0; i < 16; ++i) ack.message_id[i] = static_cast<uint8_t>(i * 17);
  add("envelope-ack", EnvelopeCodec::write_response(ack));
  ack.accepted = true;
  add("envelope-ack-accepted", EnvelopeCodec::write_response(ack));
  return out;
}

std::string temp_path(const char* what) {
  // The process id keeps test processes running at the same time apart. Within one process the
  // same word gives the same path, so two calls of run must not overlap.
  return ::testing::TempDir() + "peer-bodies-" + what + "-" + std::to_string(::getpid());
}

// Runs a command and answers its standard output as "name -> JSON" lines.
std::map<std::string, std::string> run(const std::string& cmd, int& status) {
  std::string out = temp_path("out");
  // Only standard output goes to the file; what a script prints to standard error still shows up
  // in the test's output.
  status = std::system((cmd + " > " + out).c_str());
  std::map<std::string, std::string> lines;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    // Splitting at the first space leaves any spaces inside the JSON alone. A line without a space
    // is dropped, which the caller notices as a wrong count.
    if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
  }
  std::remove(out.c_str());
  return lines;
}

TEST(PeerBodiesInterop, Cbor2AndCborgReadWhatWeWrite) {
  auto bodies = corpus();
  std::string file = temp_path("bodies");
  {
    // The inner scope closes the stream, so all lines are on disk before the scripts open the
    // file.
    std::ofstream f(file);
    for (const auto& [name, bytes] : bodies) f << name << ' ' << base::hex_encode(bytes) << '\n';
  }
  int python_status = 0, node_status = 0;
  auto python = run(std::string(KORVANE_PYTHON " " KORVANE_PEERS_DIR "/cbor/cbor2_roundtrip.py ") + file, python_status);
  // The script path is relative to the directory entered by cd, so the bodies file has to be named
  // by an absolute path.
  auto node = run(std::string("cd " KORVANE_PEERS_DIR " && " KORVANE_NODE " cbor/decode.mjs ") + file, node_status);
  std::remove(file.c_str());
  EXPECT_EQ(python_status, 0) << "cbor2 disagreed (is python3-cbor2 installed?)";
  EXPECT_EQ(node_status, 0) << "cborg refused a body (run npm ci in tests/peers)";
  // The counts come first because operator[] inserts an empty string for a missing name, and a
  // body that both decoders skipped would then compare equal.
  ASSERT_EQ(python.size(), bodies.size());
  ASSERT_EQ(node.size(), bodies.size());
  // The JSON is compared as text, so both scripts must print the same value in the same spelling
  // and key order.
  for (const auto& [name, bytes] : bodies) EXPECT_EQ(python[name], node[name]) << name;
  // Agreement alone does not show that the values are the right ones; these two answers are pinned
  // to known text.
  EXPECT_EQ(python["notice"], "{\"notice\":\"changed\"}");
  EXPECT_EQ(python["empty-answer"], "[]");
}

}  // namespace
}  // namespace korvane::peer_bodies
