/*
 * Checks how InputArbiter shares one input line between local typing and input delivered under
 * leases: when prompts are written, held or refused, how typed bytes change the line length, and
 * how repeated sequence numbers are answered. Times are passed in as plain milliseconds, so the
 * results don't depend on a clock.
 */
#include <korvane/coding-tools/arbiter.hpp>

#include <gtest/gtest.h>

namespace korvane::coding {
namespace {

Lease lease(uint8_t b) {
  Lease l{};
  l.fill(b);
  return l;
}
Keys keys(size_t n) { return Keys{std::vector<uint8_t>(n, 'k')}; }
const std::string kOpen = "\x1b[200~", kClose = "\x1b[201~";

TEST(InputArbiter, PromptsWaitForAnEmptyQuietLine) {
  InputArbiter a;
  a.note_local("ab", 1000);
  EXPECT_EQ(a.line_len(), 2u);
  auto d = a.deliver(lease(1), 1, Prompt{"hello"}, 5000);
  EXPECT_EQ(d.outcome, AckOutcome::held);
  a.note_local("\r", 6000);
  EXPECT_EQ(a.submitted_ms(), 6000u);
  // Return at 6000 empties the line, but the prompt waits for 2000 ms of quiet: 7999 is one short
  // and 8000 releases it.
  EXPECT_FALSE(a.ready(7999));
  auto r = a.ready(8000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, kOpen + "hello" + kClose + "\r");
  EXPECT_EQ(r->seqs, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(a.held_seqs().empty());

  InputArbiter b;
  // Both 0x7f and 0x08 delete one character, taking the length from 2 to 0. The quiet time then
  // ends at 100 + 2000 = 2100.
  b.note_local("ab\x7f\x08", 100);
  EXPECT_EQ(b.line_len(), 0u);
  EXPECT_EQ(b.deliver(lease(1), 1, Prompt{"x"}, 2099).outcome, AckOutcome::held);
  EXPECT_EQ(b.ready(2100)->bytes, kOpen + "x" + kClose + "\r");
  EXPECT_EQ(b.submitted_ms(), 2100u);
}

TEST(InputArbiter, LocalScanTable) {
  struct Case {
    std::string chunk;
    size_t line_len;
  } cases[] = {
      {"abc", 3},
      {"abc\x1b", 0},      // a lone Escape key empties the line
      {"abc\x15", 0},      // Ctrl-U
      {"abc\x03", 0},      // Ctrl-C
      {"ab\x1b[D", 2},     // cursor key: a CSI, not text
      {"ab\x1bOA", 2},     // SS3
      {"a\x1b]0;t\x07z", 2},
      {"\x1b[200~hi\x1b[201~", 2},
      {"\x1b[200~a\x1bxb\x1b[201~", 3},  // ESC x inside a paste counts one, then b
      {"\xc3\xa9\xe2\x9c\x93", 2},
      {"a\tb", 2},
  };
  // A new arbiter for each row keeps an escape sequence or paste left open by one chunk from
  // affecting the next.
  for (const auto& c : cases) {
    InputArbiter a;
    a.note_local(c.chunk, 0);
    EXPECT_EQ(a.line_len(), c.line_len) << c.chunk;
  }
  // A paste split across chunks carries over.
  InputArbiter a;
  // The closing marker is cut in the middle, so the scan state must survive between calls: h and i
  // count 2 and the marker's bytes count nothing.
  a.note_local("\x1b[200~h", 0);
  a.note_local("i\x1b[20", 0);
  a.note_local("1~", 0);
  EXPECT_EQ(a.line_len(), 2u);
  a.note_local("z", 0);
  EXPECT_EQ(a.line_len(), 3u);
}

TEST(InputArbiter, KeysPromptsAndCancels) {
  InputArbiter a;
  a.note_local("typing", 0);
  // Keys are written at once although the line isn't empty; only prompts wait. The accepted sizes
  // run from 1 to 64.
  auto k = a.deliver(lease(1), 1, keys(64), 10);
  EXPECT_EQ(k.outcome, AckOutcome::written);
  EXPECT_EQ(k.bytes, std::string(64, 'k'));
  EXPECT_EQ(a.deliver(lease(1), 2, keys(65), 10).outcome, AckOutcome::refused);
  EXPECT_EQ(a.deliver(lease(1), 3, keys(0), 10).outcome, AckOutcome::refused);

  InputArbiter q;
  auto p = q.deliver(lease(2), 1, Prompt{"hello\r\n"}, 0);
  EXPECT_EQ(p.bytes, kOpen + "hello" + kClose + "\r");
  EXPECT_EQ(q.submitted_ms(), 0u);
  // Only the escape byte is removed, so "[31m" stays as ordinary text. The inner newline survives
  // while the space and tab at the end are trimmed.
  EXPECT_EQ(q.deliver(lease(2), 2, Prompt{"a\nb\x1b[31m \t"}, 0).bytes, kOpen + "a\nb[31m" + kClose + "\r");
  // Nothing is left after cleaning, so the prompt is refused instead of submitting an empty line.
  EXPECT_EQ(q.deliver(lease(2), 3, Prompt{" \r\x01 \x7f"}, 0).outcome, AckOutcome::refused);
  EXPECT_EQ(q.deliver(lease(2), 4, Prompt{std::string(16385, 'x')}, 0).outcome, AckOutcome::refused);
  EXPECT_EQ(q.deliver(lease(2), 5, Prompt{std::string(16384, 'x')}, 0).outcome, AckOutcome::written);

  InputArbiter h;
  h.note_local("x", 0);
  // Eight prompts may be held; the ninth is refused until the cancel of number 4 frees a place.
  for (uint64_t s = 1; s <= 8; ++s) EXPECT_EQ(h.deliver(lease(3), s, Prompt{"p"}, 0).outcome, AckOutcome::held);
  EXPECT_EQ(h.deliver(lease(3), 9, Prompt{"p"}, 0).outcome, AckOutcome::refused);
  EXPECT_EQ(h.deliver(lease(3), 10, Cancel{4}, 0).outcome, AckOutcome::cancelled);
  EXPECT_EQ(h.held_seqs(), (std::vector<uint64_t>{1, 2, 3, 5, 6, 7, 8}));
  EXPECT_EQ(h.deliver(lease(3), 11, Prompt{"p"}, 0).outcome, AckOutcome::held);
  // Cancelling a number that isn't held is still answered with cancelled.
  EXPECT_EQ(h.deliver(lease(3), 12, Cancel{99}, 0).outcome, AckOutcome::cancelled);
  // Something is held: a new prompt queues behind it even once the user is quiet.
  h.note_local("\r", 0);
  EXPECT_EQ(h.deliver(lease(3), 13, Cancel{1}, 5000).outcome, AckOutcome::cancelled);
  // Seven were left after the first cancel, number 11 made eight, and cancelling number 1 brings
  // it back to seven.
  EXPECT_EQ(h.held_seqs().size(), 7u);
}

TEST(InputArbiter, DuplicatesPerLeaseAndRefusalsJudgedAgain) {
  InputArbiter a;
  EXPECT_EQ(a.deliver(lease(1), 5, keys(1), 0).outcome, AckOutcome::written);
  EXPECT_EQ(a.deliver(lease(1), 5, keys(1), 0).outcome, AckOutcome::duplicate);
  // A number below the highest one accepted for the lease counts as a duplicate too, even though 4
  // itself was never sent.
  EXPECT_EQ(a.deliver(lease(1), 4, keys(1), 0).outcome, AckOutcome::duplicate);
  EXPECT_EQ(a.deliver(lease(1), 6, keys(1), 0).outcome, AckOutcome::written);
  // Leases 2 to 9 are eight more, which pushes lease 1 out.
  for (uint8_t l = 2; l <= 9; ++l) EXPECT_EQ(a.deliver(lease(l), 1, keys(1), 0).outcome, AckOutcome::written);
  // Lease 1 was pushed out of the memory by the ninth lease.
  EXPECT_EQ(a.deliver(lease(1), 6, keys(1), 0).outcome, AckOutcome::written);

  InputArbiter b;
  EXPECT_EQ(b.deliver(lease(1), 1, keys(65), 0).outcome, AckOutcome::refused);
  // A refusal doesn't use up the number, so a corrected message may reuse it.
  EXPECT_EQ(b.deliver(lease(1), 1, keys(1), 0).outcome, AckOutcome::written);
}

TEST(InputArbiter, ReleaseWritesAllHeldPromptsInOrderInOneWrite) {
  InputArbiter a;
  a.note_local("x", 0);
  a.deliver(lease(1), 1, Prompt{"one"}, 0);
  a.deliver(lease(1), 2, Prompt{"two"}, 0);
  // Ctrl-U empties the line at 100, so both prompts are due at 2100.
  a.note_local("\x15", 100);
  auto r = a.ready(2100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, kOpen + "one" + kClose + "\r" + kOpen + "two" + kClose + "\r");
  EXPECT_EQ(r->seqs, (std::vector<uint64_t>{1, 2}));
  // With true as the first argument the paste markers are left out and only the return is added.
  EXPECT_EQ(bracketed_paste(true, "x"), "x\r");
}

}  // namespace
}  // namespace korvane::coding
