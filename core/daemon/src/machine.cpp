/*
 * Builds a machine's identity, a hashed hardware key and a readable label, from files below a
 * given root. describe_machine needs a machine id and returns nothing without one. For the label
 * it gathers up to three candidate texts and passes them to accept in order of preference until
 * one comes back valid. File contents enter through read_text, which refuses invalid UTF-8;
 * next_char depends on that, because it decodes without checking.
 */
#include <korvane/daemon/machine.hpp>

#include <base/text.hpp>
#include <crypto/crypto.hpp>

#include <fstream>
#include <sstream>
#include <vector>

namespace korvane::machine {
namespace fs = std::filesystem;
namespace {

// Hashed in front of the machine id, so the key differs from a plain hash of that id. Changing
// this text changes the hardware key of every machine.
constexpr std::string_view kHardwareKeyLabel = "korvane/device-hardware-key/v1";
// Counted in UTF-8 bytes, not in characters.
constexpr size_t kMaxLabel = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The returned views point into the text behind `s`, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Together with words this turns each run of whitespace into one space: "a \t b" becomes "a b".
std::string join(const std::vector<std::string_view>& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(w[i]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad() || !base::utf8_valid(s.str())) return std::nullopt;
  return s.str();
}

std::optional<std::string> machine_id(const fs::path& root) {
  // The second path is tried when the first is missing, unreadable or blank.
  for (const char* name : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    auto t = read_text(root / name);
    if (!t) continue;
    auto id = trim(*t);
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> pretty_hostname(const fs::path& root) {
  auto t = read_text(root / "etc/machine-info");
  if (!t) return std::nullopt;
  std::string_view rest = *t;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves `rest` empty, which ends the loop after that line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    // The first line with the key decides, even if its value is empty; accept judges the value
    // later.
    return std::string(line);
  }
  return std::nullopt;
}

// The first word, trailing full stops removed, lower-cased.
std::string brand(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return {};
  std::string_view first = w.front();
  while (!first.empty() && first.back() == '.') first.remove_suffix(1);
  return lower(first);
}

// One code point's length at the start of valid UTF-8, and the code point.
size_t next_char(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length, so `s` must be valid UTF-8 with `i` at the start of a
  // character. The bytes c3 a9 give n = 2 and 0x03 << 6 | 0x29 = 0xe9.
  size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

std::optional<std::string> accept(std::string_view candidate) {
  std::string joined = join(words(candidate));
  std::string out;
  for (size_t i = 0; i < joined.size();) {
    char32_t cp;
    size_t n = next_char(joined, i, cp);
    bool drop = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (!drop) {
      // Stops before a character that would not fit whole: at 63 bytes, a two-byte character ends
      // the label.
      if (out.size() + n > kMaxLabel) break;
      out.append(joined, i, n);
    }
    i += n;
  }
  // The cut can fall just after a space, so the ends are trimmed again before the check.
  std::string label(trim(out));
  if (!protocol::is_valid_device_label(label)) return std::nullopt;
  return label;
}

}  // namespace

std::optional<std::string> hardware_model(const std::optional<std::string>& product_raw,
                                          const std::optional<std::string>& vendor_raw) {
  if (!product_raw) return std::nullopt;
  std::string_view product = trim(*product_raw);
  if (product.empty()) return std::nullopt;
  std::string low = lower(product);
  // The first placeholder must be the whole text; the other two count anywhere in it.
  if (low == "system product name" || low.find("to be filled") != std::string::npos ||
      low.find("default string") != std::string::npos)
    return std::nullopt;
  auto w = words(product);
  if (w.size() >= 2) {
    std::string_view last = w.back();
    std::vector<std::string_view> pieces;
    size_t at = 0;
    for (;;) {
      size_t u = last.find('_', at);
      pieces.push_back(last.substr(at, u == std::string_view::npos ? std::string_view::npos : u - at));
      if (u == std::string_view::npos) break;
      at = u + 1;
    }
    // Drops a last word made of one piece repeated around underscores: "Book AB12_AB12" becomes
    // "Book", while "AB12_AB13" stays.
    bool repeated = pieces.size() >= 2 && !pieces[0].empty();
    for (auto p : pieces) repeated = repeated && p == pieces[0];
    if (repeated) w.pop_back();
  }
  std::string product_text = join(w);
  if (!vendor_raw) return product_text;
  std::string_view vendor = trim(*vendor_raw);
  if (vendor.empty()) return product_text;
  std::string a = brand(vendor), b = brand(product_text);
  if (!a.empty() && !b.empty()) {
    size_t n = std::min(a.size(), b.size());
    // Leaves the vendor out when the product already starts with its name. Vendor "Acmetek Inc."
    // gives "acmetek" and product "ACME Book" gives "acme"; the first 4 characters agree, so the
    // result is "ACME Book". Shorter brands always keep the vendor.
    if (n >= 4 && a.compare(0, n, b, 0, n) == 0) return product_text;
  }
  return std::string(vendor) + " " + product_text;
}

std::optional<MachineIdentity> describe_machine(const fs::path& root) {
  auto id = machine_id(root);
  if (!id) return std::nullopt;
  MachineIdentity m;
  std::string keyed(kHardwareKeyLabel);
  keyed += *id;
  m.hardware_key = crypto::sha256(base::as_bytes(keyed));
  std::optional<std::string> candidates[] = {
      pretty_hostname(root),
      hardware_model(read_text(root / "sys/class/dmi/id/product_name"), read_text(root / "sys/class/dmi/id/sys_vendor")),
      read_text(root / "etc/hostname")};
  // Stays in place when each candidate is missing or refused.
  m.label = "Linux device";
  for (const auto& c : candidates) {
    if (!c) continue;
    if (auto label = accept(*c)) {
      m.label = *label;
      break;
    }
  }
  return m;
}

}  // namespace korvane::machine
