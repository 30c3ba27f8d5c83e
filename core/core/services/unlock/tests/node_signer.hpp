// Node's crypto module as the phone's signer (P-256 keys exported as SPKI, DER signatures), the
// key encodings that openssl writes and a canonical key check must refuse, and the shell helpers
// the unlock tests share. KORVANE_NODE names the node executable, KORVANE_OPENSSL (environment)
// the openssl one.
#pragma once

#include <base/bytes.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// A fresh P-256 key's canonical 91-byte SubjectPublicKeyInfo, and encodings of it (and of keys
// on other curves) that are not that one canonical form, each with its name.
struct KeyEncodings {
  Bytes canonical;
  std::vector<std::pair<std::string, Bytes>> table;
};
inline KeyEncodings non_canonical_keys() {
  KeyEncodings out;
  const char* openssl = std::getenv("KORVANE_OPENSSL");
  EXPECT_TRUE(openssl && *openssl) << "openssl is needed for the key table";
  if (!openssl || !*openssl) return out;
  const auto dir = std::filesystem::temp_directory_path() / ("unlock-keys-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string o = openssl;
  const std::string pem = (dir / "k.pem").string();
  run(o + " ecparam -name prime256v1 -genkey -noout -out " + pem);
  auto pub = [&](const std::string& opts, const std::string& keyfile) {
    return hex(run(o + " ec -in " + keyfile + " -pubout -outform DER " + opts + " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'"));
  };
  const Bytes canonical = pub("", pem);
  out.canonical = canonical;
  if (canonical.size() != 91) return out;
  const std::string p384 = (dir / "p384.pem").string(), k256 = (dir / "k256.pem").string();
  run(o + " ecparam -name secp384r1 -genkey -noout -out " + p384);
  run(o + " ecparam -name secp256k1 -genkey -noout -out " + k256);

  Bytes unused_bits = canonical;
  unused_bits[25] = 0x01;
  Bytes off_curve = canonical;
  off_curve[90] ^= 0x01;
  Bytes x_all_ones = canonical;  // x >= p: not a field element
  std::fill(x_all_ones.begin() + 27, x_all_ones.begin() + 59, 0xff);
  Bytes long_length = canonical;  // the outer length in long form, one byte dropped from the end
  long_length.insert(long_length.begin() + 1, 0x81);
  long_length.pop_back();
  out.table = {
      {"compressed point", pub("-conv_form compressed", pem)},
      {"hybrid point (91 bytes)", pub("-conv_form hybrid", pem)},
      {"explicit curve parameters", pub("-param_enc explicit", pem)},
      {"P-384", pub("", p384)},
      {"secp256k1 (91 bytes)", pub("", k256)},
      {"unused bits in the BIT STRING", unused_bits},
      {"point off the curve", off_curve},
      {"x not below p", x_all_ones},
      {"long-form length", long_length},
      {"truncated", Bytes(canonical.begin(), canonical.end() - 1)},
      {"empty", {}},
  };
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace korvane::unlock::testing
