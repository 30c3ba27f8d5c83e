// The user-dirs.dirs lookup, one table for every key it is asked for.
#include <base/user_dirs.hpp>

#include <gtest/gtest.h>

namespace {

TEST(UserDirs, LookupTable) {
  const std::string home = "/home/ann";
  // A value must start with $HOME or a slash; the relative one is passed over and the search goes
  // on to "/second", while of two usable lines the first wins. After $HOME, any run of slashes,
  // even an empty one, becomes a single slash, so "$HOMEfiles" gives /home/ann/files. Blanks
  // around the line are trimmed, but one before the equals sign makes the key not match.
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
  // No text at all, as when there is no file, gives the same answer as a text without the key.
  EXPECT_EQ(base::user_dirs::lookup(home, std::nullopt, "XDG_DOWNLOAD_DIR"), std::nullopt);
}

TEST(UserDirs, OtherKeysAndAHomeWithATrailingSlash) {
  EXPECT_EQ(base::user_dirs::lookup("/home/ann", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "XDG_PICTURES_DIR"),
            "/home/ann/Bilder");
  // The home folder's own trailing slash must not double the separator. The value also works
  // without quotes and without a final newline.
  EXPECT_EQ(base::user_dirs::lookup("/home/ann/", "XDG_PICTURES_DIR=$HOME/Bilder", "XDG_PICTURES_DIR"),
            "/home/ann/Bilder");
  EXPECT_EQ(base::user_dirs::lookup("/home/ann", "XDG_DOWNLOAD_DIR=/d\n", "XDG_PICTURES_DIR"), std::nullopt);
}

// The folder received files land in: inside the home folder and never the home folder itself,
// which is what xdg-user-dirs writes ("$HOME/") when the Downloads folder is missing.
TEST(UserDirs, DownloadsFolderStaysInsideHomeAndIsNeverHomeItself) {
  const std::string home = "/home/ann";
  // A setting that is refused falls back to Downloads under the home folder. Dots and doubled
  // slashes count when comparing with home, so "$HOME/Downloads/.." is home itself and is refused.
  // An accepted path comes back as written, "/./" and final slash included. "/home/annex" begins
  // with the same characters as home but is its sibling, so the comparison has to go by path
  // components.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", "/home/ann/Incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/./Incoming/\"\n", "/home/ann/./Incoming/"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME//./\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/home/ann/\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/home//ann\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads/..\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/../ann\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/home\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/home/annex\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/srv/in\"\n", "/home/ann/Downloads"},
  };
  for (const auto& [text, out] : cases)
    EXPECT_EQ(base::user_dirs::downloads_folder(home, text), out) << text.value_or("(no file)");
  EXPECT_EQ(base::user_dirs::downloads_folder("/home/ann/", "XDG_DOWNLOAD_DIR=\"$HOME/\""), "/home/ann/Downloads");
  // A relative home is refused even though the folder lies below it; the next line refuses a
  // relative folder under an absolute home.
  EXPECT_FALSE(base::user_dirs::landing_folder_allowed("relative", "relative/x"));
  EXPECT_FALSE(base::user_dirs::landing_folder_allowed("/home/ann", "home/ann/x"));
  // With the root as home, its final slash is the whole path: "/srv" counts as inside, while "/"
  // is home itself and stays refused.
  EXPECT_TRUE(base::user_dirs::landing_folder_allowed("/", "/srv"));
  EXPECT_FALSE(base::user_dirs::landing_folder_allowed("/", "/"));
}

}  // namespace
