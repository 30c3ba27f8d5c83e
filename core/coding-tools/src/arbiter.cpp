#include <korvane/coding-tools/arbiter.hpp>

#include <korvane/coding-tools/text.hpp>

#include <algorithm>

namespace korvane::coding {

std::string bracketed_paste(bool plain, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 13);
  if (!plain) out += "\x1b[200~";
  out += text;
  if (!plain) out += "\x1b[201~";
  out.push_back('\r');
  return out;
}

std::string clean_prompt_text(std::string_view text) {
  std::string valid = base::utf8_lossy(text);
  std::string kept;
  kept.reserve(valid.size());
  for_each_char(valid, [&](char32_t c, size_t off, size_t n) {
    if ((c < 0x20 && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F)) return;
    kept.append(valid, off, n);
  });
  return trim_unicode_space(kept, false, true);
}

bool InputArbiter::quiet(uint64_t now) const {
  if (line_len_ != 0) return false;
  if (!last_local_ms_) return true;
  uint64_t since = now >= *last_local_ms_ ? now - *last_local_ms_ : 0;
  return since >= kQuietMs;
}

void InputArbiter::mark_submitted(std::string_view bytes, uint64_t now) {
  if (!submitted_ms_ && bytes.find_first_of("\r\n") != std::string_view::npos) submitted_ms_ = now;
}

void InputArbiter::remember(const Lease& lease, uint64_t seq) {
  for (auto& s : seen_) {
    if (s.lease == lease) {
      s.seq = std::max(s.seq, seq);
      return;
    }
  }
  if (seen_.size() >= kMaxSeen) seen_.pop_front();
  seen_.push_back(SeenLease{lease, seq});
}

InputArbiter::Delivery InputArbiter::deliver(const Lease& lease, uint64_t seq, const InputAction& action,
                                             uint64_t now) {
  for (const auto& s : seen_)
    if (s.lease == lease && s.seq >= seq) return {AckOutcome::duplicate, {}};
  Delivery d{AckOutcome::refused, {}};
  if (auto* k = std::get_if<Keys>(&action)) {
    if (k->bytes.empty() || k->bytes.size() > 64) return d;
    d = {AckOutcome::written, std::string(k->bytes.begin(), k->bytes.end())};
  } else if (auto* p = std::get_if<Prompt>(&action)) {
    std::string text = clean_prompt_text(p->text);
    if (text.empty() || text.size() > kMaxPromptBytes) return d;
    if (held_.empty() && quiet(now)) {
      d = {AckOutcome::written, bracketed_paste(plain_prompts_, text)};
    } else {
      if (held_.size() >= kMaxHeld) return d;
      held_.push_back(HeldPrompt{std::move(text), seq});
      d = {AckOutcome::held, {}};
    }
  } else {
    uint64_t target = std::get<Cancel>(action).seq;
    std::erase_if(held_, [&](const HeldPrompt& h) { return h.seq == target; });
    d = {AckOutcome::cancelled, {}};
  }
  if (d.outcome == AckOutcome::written) mark_submitted(d.bytes, now);
  remember(lease, seq);
  return d;
}

std::optional<InputArbiter::Release> InputArbiter::ready(uint64_t now) {
  if (held_.empty() || !quiet(now)) return std::nullopt;
  Release r;
  for (auto& h : held_) {
    r.bytes += bracketed_paste(plain_prompts_, h.text);
    r.seqs.push_back(h.seq);
  }
  held_.clear();
  if (!submitted_ms_) submitted_ms_ = now;
  return r;
}

std::vector<uint64_t> InputArbiter::held_seqs() const {
  std::vector<uint64_t> out;
  for (const auto& h : held_) out.push_back(h.seq);
  return out;
}

void InputArbiter::note_local(std::string_view chunk, uint64_t now) {
  last_local_ms_ = now;
  mark_submitted(chunk, now);
  static constexpr std::string_view kPasteEnd = "[201~";
  for (char ch : chunk) {
    auto b = static_cast<unsigned char>(ch);
    switch (scan_) {
      case Scan::ground:
        if (b == 3 || b == 10 || b == 13 || b == 21) line_len_ = 0;
        else if (b == 8 || b == 127) line_len_ = line_len_ ? line_len_ - 1 : 0;
        else if (b == 27) scan_ = Scan::escape;
        else if ((b >= 32 && b <= 126) || b >= 192) ++line_len_;
        break;
      case Scan::escape:
        if (b == 'O' || b == '[') {
          scan_ = Scan::parameters;
          params_.clear();
        } else if (b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_') {
          scan_ = Scan::string;
        } else {
          scan_ = Scan::ground;
        }
        break;
      case Scan::parameters:
        if (b >= 64 && b <= 126) scan_ = (b == '~' && params_ == "200") ? Scan::paste : Scan::ground;
        else if (params_.size() < 16) params_.push_back(ch);
        break;
      case Scan::string:
        if (b == 7) scan_ = Scan::ground;
        else if (b == 27) scan_ = Scan::string_escape;
        break;
      case Scan::string_escape:
        scan_ = b == '\\' ? Scan::ground : Scan::string;
        break;
      case Scan::paste:
        if (b == 27) {
          scan_ = Scan::paste_escape;
          params_.clear();
        } else if (b < 128 || b > 191) {
          ++line_len_;
        }
        break;
      case Scan::paste_escape:
        params_.push_back(ch);
        if (params_ == kPasteEnd) scan_ = Scan::ground;
        else if (!kPasteEnd.starts_with(params_)) {
          scan_ = Scan::paste;
          ++line_len_;
        }
        break;
    }
  }
  if (scan_ == Scan::string || scan_ == Scan::string_escape) scan_ = Scan::ground;
  if (scan_ == Scan::escape) {
    scan_ = Scan::ground;
    line_len_ = 0;
  }
}

}  // namespace korvane::coding
