// The user-dirs.dirs lookup, one table for every key it is asked for.
#include <base/user_dirs.hpp>

#include <gtest/gtest.h>

namespace {

TEST(UserDirs, LookupTable) {
  const std::string home = "/home/ann";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/srv/in\"\n", "/srv/in"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ann"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEfiles\"\n", "/home/ann/files"},
      {"XDG_DOWNLOAD_DIR=\"$HOME///x\"", "/home/ann/x"},
      {"XDG_DOWNLOAD_DIR=\"rel\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
      {"XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR = \"/x\"\n", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
      {"   XDG_DOWNLOAD_DIR=\"/indented\"  \r\n", "/indented"},
      // Every Unicode white-space character is trimmed, not only ASCII blanks.
      {"\u3000XDG_DOWNLOAD_DIR=/wide\u3000\n", "/wide"},
      {"\u00a0\tXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\u2028\u0085\n", "/home/ann/Téléchargements"},
      {"\u200bXDG_DOWNLOAD_DIR=/zero-width-space-is-not-white-space\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/a\nXDG_DOWNLOAD_DIR=/b\n", "/a"},
      {"XDG_DOCUMENTS_DIR=/docs\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=/x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, out] : cases) EXPECT_EQ(base::user_dirs::lookup(home, text, "XDG_DOWNLOAD_DIR"), out) << text;
  EXPECT_EQ(base::user_dirs::lookup(home, std::nullopt, "XDG_DOWNLOAD_DIR"), std::nullopt);
}

TEST(UserDirs, OtherKeysAndAHomeWithATrailingSlash) {
  EXPECT_EQ(base::user_dirs::lookup("/home/ann", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "XDG_PICTURES_DIR"),
            "/home/ann/Bilder");
  EXPECT_EQ(base::user_dirs::lookup("/home/ann/", "XDG_PICTURES_DIR=$HOME/Bilder", "XDG_PICTURES_DIR"),
            "/home/ann/Bilder");
  EXPECT_EQ(base::user_dirs::lookup("/home/ann", "XDG_DOWNLOAD_DIR=/d\n", "XDG_PICTURES_DIR"), std::nullopt);
}

}  // namespace
