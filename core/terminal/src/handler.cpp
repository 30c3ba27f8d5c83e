// The server key check and the sign-in links of authentication banners.
#include <korvane/terminal/terminal.hpp>

#include <base/text.hpp>
#include <crypto/crypto.hpp>

namespace korvane::terminal {

// A SHA-256 digest is 32 bytes, which base64 encodes as 44 characters ending in one '='; without
// it the text is "SHA256:" and 43 characters.
std::string key_fingerprint_text(base::ByteView public_key_blob) {
  auto digest = crypto::sha256(public_key_blob);
  std::string b64 = base::base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

namespace {

// The Unicode White_Space set.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string> extract_login_url(std::string_view text, std::string_view sign_in_host) {
  const std::string prefix = "https://" + std::string(sign_in_host) + "/";
  base::Utf8Iterator it(text);
  size_t word_start = 0;
  bool in_word = false;
  auto take = [&](size_t end) -> std::optional<std::string> {
    std::string_view word = text.substr(word_start, end - word_start);
    if (word.substr(0, prefix.size()) != prefix) return std::nullopt;
    while (!word.empty() && (word.back() == ')' || word.back() == ',' || word.back() == '.'))
      word.remove_suffix(1);
    return std::string(word);
  };
  for (;;) {
    // Taken before next() moves on, so it is both the exclusive end of the word before this
    // character and the start of a word beginning with it.
    size_t at = it.offset();
    auto c = it.next();
    if (!c) {
      // The end of the text, or of its well-formed part: the last word ends here.
      if (in_word) return take(at);
      return std::nullopt;
    }
    if (is_space(*c)) {
      if (in_word) {
        // A word that does not match only ends itself; the scan goes on, and the first match wins.
        if (auto url = take(at)) return url;
        in_word = false;
      }
    } else if (!in_word) {
      in_word = true;
      word_start = at;
    }
  }
}

TerminalHandler::TerminalHandler(async::mpsc::Sender<TerminalEvent> events,
                                 std::optional<std::string> expected_fingerprint, std::string sign_in_host,
                                 std::shared_ptr<std::atomic<bool>> key_rejected)
    : events_(std::move(events)),
      expected_fingerprint_(std::move(expected_fingerprint)),
      sign_in_host_(std::move(sign_in_host)),
      key_rejected_(std::move(key_rejected)) {}

// The comparison is of exact text, so an expected fingerprint needs the "SHA256:" form without
// padding. Without one, the key is reported as an event and accepted.
asio::awaitable<bool> TerminalHandler::verify_server_key(base::ByteView public_key_blob) {
  std::string fp = key_fingerprint_text(public_key_blob);
  if (!expected_fingerprint_) {
    TerminalEvent ev{HostKey{std::move(fp)}};
    (void)co_await events_.send(std::move(ev));
    co_return true;
  }
  if (*expected_fingerprint_ == fp) co_return true;
  // Set before returning, because connect() reads the flag after a refusal to choose
  // HostKeyChanged over Connect.
  key_rejected_->store(true);
  co_return false;
}

asio::awaitable<void> TerminalHandler::on_banner(std::string_view banner) {
  auto url = extract_login_url(banner, sign_in_host_);
  if (!url) co_return;
  TerminalEvent ev{LoginUrl{std::move(*url)}};
  (void)co_await events_.send(std::move(ev));
}

}  // namespace korvane::terminal
