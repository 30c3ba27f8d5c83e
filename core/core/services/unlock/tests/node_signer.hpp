// Node's crypto module as the phone's signer (P-256 keys exported as SPKI, DER signatures), and
// the shell helpers the unlock tests share. KORVANE_NODE names the node executable.
#pragma once

#include <base/bytes.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace korvane::unlock::testing {

using base::Bytes;
using base::ByteView;

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline Bytes hex(const std::string& s) {
  auto r = base::hex_decode(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(Bytes{});
}

// Node's crypto module as the phone's signer: "key" prints pkcs8 and SPKI in hex, "sign" signs a
// hex message with a hex pkcs8 key (DER encoding), "sha256" hashes hex input.
class NodeSigner {
 public:
  NodeSigner() {
    script_ = std::filesystem::temp_directory_path() / ("unlock-signer-" + std::to_string(getpid()) + ".js");
    std::ofstream(script_) << R"JS(
const c = require('crypto');
const [op, a, b] = process.argv.slice(2);
if (op === 'key') {
  const { privateKey, publicKey } = c.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  console.log(privateKey.export({ type: 'pkcs8', format: 'der' }).toString('hex') + ' ' +
              publicKey.export({ type: 'spki', format: 'der' }).toString('hex'));
} else if (op === 'sign') {
  const key = c.createPrivateKey({ key: Buffer.from(a, 'hex'), format: 'der', type: 'pkcs8' });
  console.log(c.sign('sha256', Buffer.from(b, 'hex'), { key, dsaEncoding: 'der' }).toString('hex'));
} else if (op === 'sha256') {
  console.log(c.createHash('sha256').update(Buffer.from(a, 'hex')).digest('hex'));
}
)JS";
  }
  ~NodeSigner() { std::filesystem::remove(script_); }
  std::string node(const std::string& args) { return run(std::string(KORVANE_NODE) + " " + script_.string() + " " + args); }

  struct Key {
    std::string pkcs8;
    Bytes spki;
  };
  Key key() {
    const std::string line = node("key");
    const auto space = line.find(' ');
    return {line.substr(0, space), hex(line.substr(space + 1))};
  }
  Bytes sign(const Key& k, ByteView message) { return hex(node("sign " + k.pkcs8 + " " + base::hex_encode(message))); }

 private:
  std::filesystem::path script_;
};

}  // namespace korvane::unlock::testing
