/*
 * Checks the JSON session record from encoding to listing. The encoder is held against Python's
 * json module and its text is parsed back; the parser then gets variants of one valid text, each
 * with one piece changed. The last two tests use a temporary directory: one writes a record
 * through a temporary file and a rename, the other lists the records of a folder that have a
 * socket entry beside them.
 */
#include <korvane/coding-tools/record.hpp>

#include "python_json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace korvane::coding {
namespace {

namespace fs = std::filesystem;

// The base text the cases are cut from. The pieces passed to with() must occur in it exactly as
// spelled, and the listing test also relies on the session standing before the folder.
const char* kValid =
    R"({"version":1,"session":"0123456789abcdef0123456789abcdef","tool":"codex","tool_name":"Codex","tool_version":null,"folder":"x","started_at_ms":5,"cols":80,"rows":24,"alerts":"limited"})";

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/coding-record-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  void put(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

// Swaps the first occurrence of a piece. If the piece is missing, find gives npos and replace
// throws std::out_of_range, so a misspelled case cannot pass as the unchanged text.
std::string with(const std::string& from, const std::string& to) {
  std::string s = kValid;
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(SessionRecord, WrittenTextIsWhatPythonWritesAndReadsBack) {
  Meta m;
  m.session = "0123456789abcdef0123456789abcdef";
  m.tool = "claude";
  m.tool_name = "Claude Code";
  // A quote, a backslash, a raw escape byte and a non-ASCII letter: the first three must be
  // escaped, while é stays as UTF-8 because Python runs with ensure_ascii=False.
  m.folder = "we/ird \"name\" \\ \x1b[2J é";
  m.started_at_ms = UINT64_MAX;
  m.cols = 65535;
  m.rows = 0;
  std::string text = encode_meta(m);
  EXPECT_NE(text.find("\"tool_version\":null"), std::string::npos);
  EXPECT_NE(text.find("\\u001b[2J"), std::string::npos);
  Meta v = m;
  v.tool_version = "2.0.1";
  v.alerts = Alerts::full;
  auto python = testing::python_rewrite({text, encode_meta(v)});
  // Fatal, because the list is empty when python3 did not run and the indexing below would go out
  // of range.
  ASSERT_EQ(python.size(), 2u);
  EXPECT_EQ(python[0], text);
  EXPECT_EQ(python[1], encode_meta(v));
  EXPECT_EQ(parse_meta(text), m);
  EXPECT_EQ(parse_meta(encode_meta(v)), v);
}

TEST(SessionRecord, ReadingRules) {
  // Objects may leave out tool_version, but arrays go by position and need all ten values: without
  // the null, "x" would land in the version's place. Numbers must fit their field, so 70000
  // columns and version 4294967296 (2^32) are refused.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {kValid, true},
      {with(",\"tool_version\":null", ""), true},
      {with("\"limited\"", "\"muted\""), true},
      {with("\"limited\"", "{\"full\":null}"), true},
      {with("\"limited\"", "{\"full\":1}"), false},
      {with("\"limited\"", "{\"full\":null,\"x\":null}"), false},
      {with("\"limited\"", "1"), false},
      {with("\"cols\":80", "\"cols\":80,\"extra\":{\"n\":[1.5,{\"a\":null}]}"), true},
      {with("\"cols\":80", "\"cols\":80,\"cols\":80"), false},
      {with("\"cols\":80", "\"cols\":70000"), false},
      {with("\"started_at_ms\":5", "\"started_at_ms\":-1"), false},
      {with("\"started_at_ms\":5", "\"started_at_ms\":18446744073709551615"), true},
      {with("\"version\":1", "\"version\":4294967296"), false},
      {with("\"rows\":24", "\"rows\":24.0"), false},
      {with("\"tool_version\":null", "\"tool_version\":3"), false},
      {with("\"folder\":\"x\"", "\"folder\":null"), false},
      {with(",\"rows\":24", ""), false},
      {std::string(kValid) + "\n  \t", true},
      {std::string(kValid) + "\n x", false},
      {R"([1,"s","codex","Codex",null,"x",5,80,24,"full"])", true},
      {R"([1,"s","codex","Codex","1.2.3","x",5,80,24,{"full":null}])", true},
      {R"([1,"s","codex","Codex","x",5,80,24,"full"])", false},
      {R"([1,"s","codex","Codex",null,"x",5,80,24,"full",0])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meta(c.text).has_value(), c.accepted) << c.text;
  auto full = parse_meta(with("\"limited\"", "{\"full\":null}"));
  EXPECT_EQ(full->alerts, Alerts::full);
  auto arr = parse_meta(R"([1,"s","codex","Codex","1.2.3","x",5,80,24,"full"])");
  EXPECT_EQ(arr->tool_version, "1.2.3");
}

TEST(SessionRecord, WriteReplacesAtomicallyWithPrivateMode) {
  TempDir dir;
  Meta m;
  m.session = "ab";
  fs::path record = dir.path / "ab.json";
  write_session_record(m, record);
  struct stat st;
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "ab.tmp"));
  m.cols = 100;
  write_session_record(m, record);
  std::ifstream in(record);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, encode_meta(m));

  // The temporary file cannot be renamed over a directory: the old content stays and the
  // temporary file is left behind; the next write reuses it.
  fs::path blocked = dir.path / "cd.json";
  fs::create_directory(blocked);
  write_session_record(m, blocked);
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_TRUE(fs::exists(dir.path / "cd.tmp"));
  fs::remove(blocked);
  write_session_record(m, blocked);
  EXPECT_TRUE(fs::is_regular_file(blocked));
  EXPECT_FALSE(fs::exists(dir.path / "cd.tmp"));
}

TEST(SessionRecord, ListingYieldsLiveReadableRecordsOnly) {
  TempDir dir;
  // The id's position is looked up in kValid, not in the changed text. That works because the
  // folder comes later, so its new length does not move the 32 characters of the session.
  auto rec = [&](const std::string& id, const std::string& folder) {
    return with("\"folder\":\"x\"", "\"folder\":\"" + folder + "\"").replace(std::string(kValid).find("0123"), 32, id);
  };
  dir.put("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.json", rec("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "live"));
  dir.put("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.sock", "");
  dir.put("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.json", rec("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "no socket"));
  dir.put("cccccccccccccccccccccccccccccccc.json", rec("cccccccccccccccccccccccccccccccc", "dir socket"));
  // Even a directory named .sock makes its record count as live.
  fs::create_directory(dir.path / "cccccccccccccccccccccccccccccccc.sock");
  dir.put("dddddddddddddddddddddddddddddddd.json", "{broken");
  dir.put("dddddddddddddddddddddddddddddddd.sock", "");
  // Both remaining pairs hold a valid record with folder "x", so a wrong match on an empty id or
  // on e.json.tmp would show up in the list.
  dir.put(".json", kValid);
  dir.put(".sock", "");
  dir.put("e.json.tmp", kValid);
  dir.put("e.json.sock", "");
  auto list = live_session_records(dir.path);
  std::vector<std::string> folders;
  for (const auto& m : list) folders.push_back(m.folder);
  // Directory order is not fixed, so the names are sorted before comparing.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"dir socket", "live"}));
  EXPECT_TRUE(live_session_records(dir.path / "missing").empty());
}

}  // namespace
}  // namespace korvane::coding
