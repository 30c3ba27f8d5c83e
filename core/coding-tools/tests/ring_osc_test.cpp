/*
 * Checks the output buffer and the scanner that picks notices out of terminal output. The ring
 * numbers bytes from the start of the stream, so offsets keep growing while old bytes are dropped,
 * and a read answers with bytes, TooOld or BeyondEnd. The scanner copies output through, with or
 * without the notice sequences, and must give the same result wherever the input is cut. The last
 * test covers the cleaning of message texts.
 */
#include <korvane/coding-tools/osc.hpp>
#include <korvane/coding-tools/ring.hpp>

#include <gtest/gtest.h>

#include <random>

namespace korvane::coding {
namespace {

// Throws when the read answered TooOld or BeyondEnd, which fails the test.
std::string bytes_of(const OutputRing::ReadResult& r) { return std::get<std::string>(r); }

TEST(OutputRing, OffsetsAndDropping) {
  OutputRing fresh;
  EXPECT_EQ(fresh.start(), 0u);
  EXPECT_EQ(bytes_of(fresh.read_since(0)), "");
  EXPECT_TRUE(std::holds_alternative<OutputRing::BeyondEnd>(fresh.read_since(1)));

  // At most 10 bytes are kept: after 12 the start is 2, so 1 is too old, 12 is the end and reads
  // as empty, and 13 lies beyond it.
  OutputRing r(4, 10);
  r.append("abcdef");
  r.append("ghijkl");
  EXPECT_EQ(r.start(), 2u);
  EXPECT_EQ(r.end(), 12u);
  EXPECT_TRUE(std::holds_alternative<OutputRing::TooOld>(r.read_since(1)));
  EXPECT_EQ(bytes_of(r.read_since(2)), "cdefghijkl");
  EXPECT_EQ(bytes_of(r.read_since(12)), "");
  EXPECT_TRUE(std::holds_alternative<OutputRing::BeyondEnd>(r.read_since(13)));
  r.append("");
  EXPECT_EQ(r.end(), 12u);

  OutputRing big(4, 10);
  big.append("wxyz");
  // A single append larger than the limit: 4 + 25 = 29 bytes in total, of which the last 10 stay,
  // from offset 19.
  big.append("0123456789abcdefghijklmno");
  EXPECT_EQ(big.start(), 19u);
  EXPECT_EQ(big.end(), 29u);
  EXPECT_EQ(bytes_of(big.read_since(19)), "fghijklmno");
}

TEST(OutputRing, MatchesANaiveModelAndTheSessionLimit) {
  std::mt19937 rng(7);
  OutputRing ring(16, 1000);
  std::string all;
  for (int i = 0; i < 3000; ++i) {
    std::string chunk(rng() % 300, static_cast<char>('a' + i % 26));
    ring.append(chunk);
    all += chunk;
    uint64_t start = all.size() > 1000 ? all.size() - 1000 : 0;
    ASSERT_EQ(ring.start(), start);
    // The + 1 lets the offset reach the end itself, where the read must be empty.
    uint64_t at = start + rng() % (all.size() - start + 1);
    ASSERT_EQ(bytes_of(ring.read_since(at)), all.substr(at));
  }
  OutputRing session;
  std::string piece(16384, 'x');
  size_t total = 0;
  while (total < 5000000) {
    size_t n = std::min(piece.size(), 5000000 - total);
    session.append(std::string_view(piece).substr(0, n));
    total += n;
  }
  // 5000000 - 805696 = 4194304, so a default ring keeps 4 MiB.
  EXPECT_EQ(session.start(), 805696u);
  EXPECT_TRUE(std::holds_alternative<OutputRing::TooOld>(session.read_since(0)));
}

struct ScanResult {
  std::string out;
  std::vector<OscNotice> notices;
};

// One scanner takes all the chunks, since a sequence begun in one may finish in the next.
ScanResult scan_all(bool strip, const std::vector<std::string>& chunks) {
  OscScanner s(strip);
  ScanResult r;
  for (const auto& c : chunks) {
    auto n = s.scan(c, r.out);
    r.notices.insert(r.notices.end(), n.begin(), n.end());
  }
  return r;
}

TEST(OscScanner, TableOfSequencesGivesTheSameResultForEveryChunkSplit) {
  const std::string E = "\x1b", B = "\x07";
  // A sequence that is not taken as a notice stays in the output even with strip on. When it is
  // too long or broken by an escape, its closing \x07 counts as a plain bell; as the end of a
  // title it does not.
  struct Case {
    std::string in;
    std::vector<OscNotice> notices;
    std::string stripped_out;  // the output with strip on
  } cases[] = {
      {E + "]9;Build finished" + B, {Notify{"", "Build finished"}}, ""},
      {E + "]777;notify;Done;Tests pass; 3 skipped" + E + "\\", {Notify{"Done", "Tests pass; 3 skipped"}}, ""},
      {E + "]777;notify;Only" + B, {Notify{"Only", ""}}, ""},
      {E + "]777;notify;;text" + B, {Notify{"", "text"}}, ""},
      {E + "]9;4;1;50" + B, {}, E + "]9;4;1;50" + B},
      {E + "]9;4" + B, {}, E + "]9;4" + B},
      {E + "]0;my title" + B, {}, E + "]0;my title" + B},
      {E + "]9;" + B, {Notify{"", ""}}, ""},
      {"a" + B + "b", {Bell{}}, "a" + B + "b"},
      {E + "[31mred", {}, E + "[31mred"},
      {E + E + "]9;x" + B, {Bell{}}, E + E + "]9;x" + B},
      {E + "]9;" + std::string(5000, 'y') + B, {Bell{}}, E + "]9;" + std::string(5000, 'y') + B},
      {E + "]9;bad \xff byte" + B, {Notify{"", "bad \xEF\xBF\xBD byte"}}, ""},
      {"x" + E + "]9;a" + E + "y" + B, {Bell{}}, "x" + E + "]9;a" + E + "y" + B},
      {"pre" + E + "]9;n" + B + "post", {Notify{"", "n"}}, "prepost"},
  };
  for (const auto& c : cases) {
    for (bool strip : {false, true}) {
      std::string want = strip ? c.stripped_out : c.in;
      auto whole = scan_all(strip, {c.in});
      EXPECT_EQ(whole.out, want) << c.in.size();
      EXPECT_EQ(whole.notices, c.notices) << c.in.size();
      // Short inputs are cut at every position, both ends included, so one chunk may be empty; the
      // 5005-byte one is cut every 97 bytes to keep the run short.
      for (size_t cut = 0; cut <= c.in.size(); cut += (c.in.size() > 100 ? 97 : 1)) {
        auto split = scan_all(strip, {c.in.substr(0, cut), c.in.substr(cut)});
        EXPECT_EQ(split.out, want) << cut;
        EXPECT_EQ(split.notices, c.notices) << cut;
      }
    }
  }
}

TEST(OscScanner, AnUnfinishedSequenceIsHeldUntilItCompletes) {
  OscScanner s(true);
  std::string out;
  // The lone escape is held back, as it may open a sequence; here it does, and strip then drops it
  // with the rest.
  EXPECT_TRUE(s.scan("ab\x1b", out).empty());
  EXPECT_EQ(out, "ab");
  auto n = s.scan("]9;hi\x07", out);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(std::get<Notify>(n[0]).body, "hi");
  EXPECT_EQ(out, "ab");
}

TEST(CleanMessageText, Rules) {
  EXPECT_EQ(clean_message_text("a\tb"), "a b");
  EXPECT_EQ(clean_message_text("\x01\x02\x1b"), "");
  // The bytes are U+0085 and U+3000: whitespace beyond ASCII also becomes a space inside the text
  // and is trimmed at its end.
  EXPECT_EQ(clean_message_text("  x\xc2\x85y\xe3\x80\x80 "), "x y");
  std::string s200;
  for (int i = 0; i < 200; ++i) s200 += "é";
  EXPECT_EQ(clean_message_text(s200), s200);
  std::string s201 = s200 + "z";
  std::string want;
  // The limit counts characters, not bytes: 200 é are 400 bytes and pass whole, while 201
  // characters become 199 and the ellipsis, 200 again.
  for (int i = 0; i < 199; ++i) want += "é";
  EXPECT_EQ(clean_message_text(s201), want + "…");
}

}  // namespace
}  // namespace korvane::coding
