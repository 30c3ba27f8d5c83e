// The input arbiter: decides what happens to remote input (the coding wire's Input) beside the
// local user's typing. Keys go through at once; prompts are typed as a bracketed paste followed by
// a carriage return when the local line is empty and 2,000 ms have passed since the last local
// input, and are held (at most 8) otherwise, to be released together on a later tick. A lease's
// highest sequence number taken is remembered (8 leases) to answer repeats as duplicates.
//
// The arbiter never writes to the tool and never fails: it returns bytes to write and outcomes.
// Callers hold the arbiter's lock around each call.
#pragma once

#include <korvane/coding-tools/wire.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace korvane::coding {

inline constexpr uint64_t kQuietMs = 2000;
inline constexpr size_t kMaxHeld = 8;
inline constexpr size_t kMaxSeen = 8;
inline constexpr size_t kMaxPromptBytes = 16384;

std::string bracketed_paste(bool plain_prompts, std::string_view text);
// Control characters other than TAB and LF removed, trailing white space trimmed.
std::string clean_prompt_text(std::string_view text);

class InputArbiter {
 public:
  struct Delivery {
    AckOutcome outcome;
    std::string bytes;  // to write, for Written
  };
  struct Release {
    std::string bytes;
    std::vector<uint64_t> seqs;
  };

  explicit InputArbiter(bool plain_prompts = false) : plain_prompts_(plain_prompts) {}

  void note_local(std::string_view chunk, uint64_t now);
  Delivery deliver(const Lease& lease, uint64_t seq, const InputAction& action, uint64_t now);
  std::optional<Release> ready(uint64_t now);

  std::vector<uint64_t> held_seqs() const;
  std::optional<uint64_t> submitted_ms() const { return submitted_ms_; }
  size_t line_len() const { return line_len_; }
  bool quiet(uint64_t now) const;

 private:
  enum class Scan { ground, escape, parameters, string, string_escape, paste, paste_escape };
  struct HeldPrompt {
    std::string text;
    uint64_t seq;
  };
  struct SeenLease {
    Lease lease;
    uint64_t seq;
  };
  void remember(const Lease& lease, uint64_t seq);
  void mark_submitted(std::string_view bytes, uint64_t now);

  std::optional<uint64_t> last_local_ms_;
  std::optional<uint64_t> submitted_ms_;
  std::string params_;
  std::deque<HeldPrompt> held_;
  std::deque<SeenLease> seen_;
  size_t line_len_ = 0;
  bool plain_prompts_;
  Scan scan_ = Scan::ground;
};

}  // namespace korvane::coding
