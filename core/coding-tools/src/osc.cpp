#include <korvane/coding-tools/osc.hpp>

#include <korvane/coding-tools/text.hpp>

namespace korvane::coding {

namespace {
constexpr char kBel = 0x07;
constexpr char kEsc = 0x1B;
constexpr size_t kGiveUp = 4096;
}  // namespace

void OscScanner::give_up(std::string& out) {
  out += pending_;
  pending_.clear();
  state_ = State::ground;
}

void OscScanner::complete(size_t terminator, std::string& out, std::vector<OscNotice>& notices) {
  std::string payload = base::utf8_lossy(std::string_view(pending_).substr(2, pending_.size() - 2 - terminator));
  std::variant<std::monostate, Notify> notice;
  if (payload.size() >= 2) {
    std::string_view p = payload;
    if (p.starts_with("9;")) {
      std::string_view t = p.substr(2);
      if (t != "4" && !t.starts_with("4;")) notice = Notify{"", std::string(t)};
    } else if (p.starts_with("777;notify;")) {
      std::string_view t = p.substr(11);
      size_t semi = t.find(';');
      if (semi == std::string_view::npos) notice = Notify{std::string(t), ""};
      else notice = Notify{std::string(t.substr(0, semi)), std::string(t.substr(semi + 1))};
    }
  }
  bool found = std::holds_alternative<Notify>(notice);
  if (!found || !strip_) out += pending_;
  pending_.clear();
  state_ = State::ground;
  if (found) notices.emplace_back(std::move(std::get<Notify>(notice)));
}

std::vector<OscNotice> OscScanner::scan(std::string_view chunk, std::string& out) {
  std::vector<OscNotice> notices;
  size_t i = 0;
  while (i < chunk.size()) {
    if (state_ == State::ground) {
      // Runs of plain bytes go through in one piece.
      size_t j = i;
      while (j < chunk.size() && chunk[j] != kBel && chunk[j] != kEsc) ++j;
      out.append(chunk.substr(i, j - i));
      i = j;
      if (i == chunk.size()) break;
      char c = chunk[i++];
      if (c == kBel) {
        out.push_back(kBel);
        notices.emplace_back(Bell{});
      } else {
        pending_.assign(1, kEsc);
        state_ = State::escape;
      }
      continue;
    }
    char c = chunk[i++];
    pending_.push_back(c);
    switch (state_) {
      case State::escape:
        if (c == ']') state_ = State::string;
        else give_up(out);
        break;
      case State::string:
        if (c == kBel) complete(1, out, notices);
        else if (c == kEsc) state_ = State::string_escape;
        else if (pending_.size() > kGiveUp) give_up(out);
        break;
      case State::string_escape:
        if (c == '\\') complete(2, out, notices);
        else give_up(out);
        break;
      case State::ground:
        break;
    }
  }
  return notices;
}

std::string clean_message_text(std::string_view text) {
  std::string valid = base::utf8_lossy(text);
  std::string spaced;
  spaced.reserve(valid.size());
  for_each_char(valid, [&](char32_t c, size_t off, size_t n) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) spaced.push_back(' ');
    else spaced.append(valid, off, n);
  });
  std::string trimmed = trim_unicode_space(spaced, true, true);
  size_t count = 0, cut = 0;
  for_each_char(trimmed, [&](char32_t, size_t off, size_t) {
    if (count == 199) cut = off;
    ++count;
  });
  if (count <= 200) return trimmed;
  trimmed.resize(cut);
  trimmed += "\xE2\x80\xA6";
  return trimmed;
}

}  // namespace korvane::coding
