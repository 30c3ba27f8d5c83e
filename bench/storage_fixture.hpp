// What the storage benchmarks share: a fixed key, a scratch directory and a store opened in it.
#pragma once

#include <korvane/storage/store.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace storage_bench {

// A 32-byte key whose bytes count up from `first`.
inline base::SecretBytes secret(uint8_t first) {
  base::SecretBytes s(32);
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

inline std::string temp_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// A fresh directory, removed with everything in it at the end of the scope.
struct Dir {
  std::string path = temp_dir();
  ~Dir() { std::filesystem::remove_all(path); }
};

// Opens the store in dir; on failure reports it on stderr as `program` and exits.
inline korvane::storage::EncryptedStore open_or_die(const std::string& dir, const base::SecretBytes& key,
                                                    const char* program) {
  auto s = korvane::storage::open_store(dir, key);
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", program, std::string(korvane::storage::error_text(s.error())).c_str());
    std::exit(1);
  }
  return std::move(*s);
}

}  // namespace storage_bench
