// CBOR heads, the well-formedness walk and the writer.
#include <cbor/cbor.hpp>

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cbor {

std::string_view error_text(DecodeError e) {
  switch (e) {
    case DecodeError::unexpected_end: return "unexpected end of data";
    case DecodeError::malformed: return "malformed data item";
    case DecodeError::too_deep: return "data item nested too deeply";
  }
  return "unknown decoding error";
}

base::Result<Head, DecodeError> read_head(ByteView data, size_t pos) {
  if (pos >= data.size()) return base::unexpected(DecodeError::unexpected_end);
  uint8_t b = data[pos];
  Head h;
  h.major = static_cast<Major>(b >> 5);
  h.info = b & 0x1f;
  if (h.info < 24) {
    h.argument = h.info;
    return h;
  }
  if (h.info == kIndefinite) {
    switch (h.major) {
      case Major::byte_string:
      case Major::text_string:
      case Major::array:
      case Major::map:
      case Major::simple: return h;
      default: return base::unexpected(DecodeError::malformed);
    }
  }
  if (h.info > 27) return base::unexpected(DecodeError::malformed);
  size_t n = size_t{1} << (h.info - 24);
  if (data.size() - pos - 1 < n) return base::unexpected(DecodeError::unexpected_end);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | data[pos + 1 + i];
  h.argument = v;
  h.size = static_cast<uint8_t>(1 + n);
  return h;
}

namespace {

struct Frame {
  uint64_t remaining;  // items still to come in a definite-length container
  uint64_t seen;       // items read so far in an indefinite-length one
  bool indefinite;
  bool map;
};

// Skips the chunks of an indefinite-length string starting after its head.
base::Result<size_t, DecodeError> skip_chunks(ByteView data, size_t pos, Major major) {
  for (;;) {
    if (pos >= data.size()) return base::unexpected(DecodeError::unexpected_end);
    if (data[pos] == kBreak) return pos + 1;
    auto h = BASE_TRY(read_head(data, pos));
    if (h.major != major || h.indefinite()) return base::unexpected(DecodeError::malformed);
    pos += h.size;
    if (h.argument > data.size() - pos) return base::unexpected(DecodeError::unexpected_end);
    pos += h.argument;
  }
}

}  // namespace

base::Result<size_t, DecodeError> item_length(ByteView data, size_t max_depth) {
  std::vector<Frame> stack;
  size_t pos = 0;
  bool tagged = false;  // a tag head was read and its enclosed item is due
  for (;;) {
    // An indefinite-length container may end here, but not between a tag and its item.
    if (!tagged && !stack.empty() && stack.back().indefinite && pos < data.size() && data[pos] == kBreak) {
      if (stack.back().map && stack.back().seen % 2 != 0) return base::unexpected(DecodeError::malformed);
      ++pos;
      stack.pop_back();
    } else {
      if (stack.size() + 1 > max_depth) return base::unexpected(DecodeError::too_deep);
      auto h = BASE_TRY(read_head(data, pos));
      pos += h.size;
      size_t left = data.size() - pos;
      bool complete = true;
      tagged = false;
      switch (h.major) {
        case Major::unsigned_integer:
        case Major::negative_integer: break;
        case Major::byte_string:
        case Major::text_string:
          if (h.indefinite()) {
            pos = BASE_TRY(skip_chunks(data, pos, h.major));
          } else {
            if (h.argument > left) return base::unexpected(DecodeError::unexpected_end);
            pos += h.argument;
          }
          break;
        case Major::array:
        case Major::map: {
          bool map = h.major == Major::map;
          if (h.indefinite()) {
            stack.push_back({0, 0, true, map});
            complete = false;
          } else if (h.argument > 0) {
            // Every item takes at least one byte, so a count beyond the input cannot be met.
            if (h.argument > left || (map && h.argument > left / 2)) return base::unexpected(DecodeError::unexpected_end);
            stack.push_back({map ? h.argument * 2 : h.argument, 0, false, map});
            complete = false;
          }
          break;
        }
        case Major::tag:
          // The enclosed item fills the tag's place.
          tagged = true;
          continue;
        case Major::simple:
          if (h.indefinite()) return base::unexpected(DecodeError::malformed);  // a stray break
          if (h.info == 24 && h.argument < 32) return base::unexpected(DecodeError::malformed);
          break;
      }
      if (!complete) continue;
    }
    // One item is complete: count it in its container, closing every container it fills.
    for (;;) {
      if (stack.empty()) return pos;
      Frame& f = stack.back();
      if (f.indefinite) {
        ++f.seen;
        break;
      }
      if (--f.remaining > 0) break;
      stack.pop_back();
    }
  }
}

base::Result<Item, DecodeError> Item::first(ByteView data, size_t max_depth) {
  size_t n = BASE_TRY(item_length(data, max_depth));
  return at(data.first(n), 0);
}

Item Item::at(ByteView data, size_t pos) {
  // Only called on bytes already found well formed, with no bound on depth left to check.
  ByteView rest = data.subspan(pos);
  Head h = read_head(rest, 0).value();
  size_t n = item_length(rest, SIZE_MAX).value();
  return Item(rest.first(n), h);
}

std::string Item::string_value() const {
  std::string out;
  if (!is_string()) return out;
  if (!head_.indefinite()) {
    out.assign(reinterpret_cast<const char*>(bytes_.data()) + head_.size, head_.argument);
    return out;
  }
  size_t pos = 1;
  while (bytes_[pos] != kBreak) {
    Head c = read_head(bytes_, pos).value();
    out.append(reinterpret_cast<const char*>(bytes_.data()) + pos + c.size, c.argument);
    pos += c.size + c.argument;
  }
  return out;
}

bool Item::string_equals(std::string_view s) const {
  if (!is_string()) return false;
  if (!head_.indefinite()) {
    return head_.argument == s.size() && std::memcmp(bytes_.data() + head_.size, s.data(), s.size()) == 0;
  }
  return string_value() == s;
}

Item Item::tag_content() const { return at(bytes_, head_.size); }

std::optional<uint64_t> Item::count() const {
  if ((is(Major::array) || is(Major::map)) && !head_.indefinite()) return head_.argument;
  return std::nullopt;
}

Elements Item::elements() const {
  if (!is(Major::array)) return Elements(bytes_, bytes_.size(), 0, false);
  return Elements(bytes_, head_.size, head_.argument, head_.indefinite());
}

Entries Item::entries() const {
  if (!is(Major::map)) return Entries(Elements(bytes_, bytes_.size(), 0, false));
  uint64_t items = head_.indefinite() ? 0 : head_.argument * 2;
  return Entries(Elements(bytes_, head_.size, items, head_.indefinite()));
}

std::optional<Item> Elements::next() {
  if (pos_ >= data_.size()) return std::nullopt;
  if (indefinite_) {
    if (data_[pos_] == kBreak) return std::nullopt;
  } else {
    if (remaining_ == 0) return std::nullopt;
    --remaining_;
  }
  Item it = Item::at(data_, pos_);
  pos_ += it.bytes().size();
  return it;
}

std::optional<std::pair<Item, Item>> Entries::next() {
  auto key = items_.next();
  if (!key) return std::nullopt;
  auto value = items_.next();
  if (!value) return std::nullopt;
  return std::pair<Item, Item>(*key, *value);
}

void Writer::head(Major major, uint64_t v) {
  uint8_t m = static_cast<uint8_t>(static_cast<uint8_t>(major) << 5);
  if (v < 24) {
    out_.push_back(static_cast<uint8_t>(m | v));
    return;
  }
  int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffu ? 4 : 8;
  out_.push_back(static_cast<uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::text(std::string_view s) {
  head(Major::text_string, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::byte_string(ByteView b) {
  head(Major::byte_string, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

namespace {

constexpr uint8_t kPrefix = 0x18;  // the head of a one-byte integer of 24 or more

// Bytes of 24 or more in b.
size_t large_bytes(const uint8_t* in, size_t n) {
  // Eight at a time: a byte's top bit is set when it is 128 or more, or when its low seven bits
  // plus 0x68 reach 0x80 (no byte can carry into its neighbour then); the per-byte flags are
  // summed by one multiplication.
  constexpr uint64_t kHigh = 0x8080808080808080ull, kAdd = 0x6868686868686868ull;  // 0x68 + 24 = 0x80
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full, kOnes = 0x0101010101010101ull;
  size_t large = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    uint64_t flags = ((w | ((w & kLow7) + kAdd)) & kHigh) >> 7;
    large += static_cast<size_t>((flags * kOnes) >> 56);
  }
  for (; i < n; ++i) large += in[i] >= 24;
  return large;
}

// Writes each byte as its shortest integer from p on; the end of what was written.
uint8_t* expand_bytes(const uint8_t* in, size_t n, uint8_t* p) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = in[i];
    // The prefix is written for every byte and kept only before a large one.
    *p = kPrefix;
    p += v >= 24;
    *p++ = v;
  }
  return p;
}

#if defined(__x86_64__)
// For eight bytes whose small ones (below 24) are flagged in a mask (bit k for byte k): the
// shuffle that takes the interleaved [0x18, b0, 0x18, b1, ...] to the bytes' integers, dropping
// the prefixes of the small ones, and the length of the result.
struct PrefixShuffles {
  alignas(16) uint8_t shuffle[256][16]{};
  uint8_t length[256]{};
  constexpr PrefixShuffles() {
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int k = 0; k < 8; ++k) {
        if (((m >> k) & 1) == 0) shuffle[m][n++] = static_cast<uint8_t>(2 * k);
        shuffle[m][n++] = static_cast<uint8_t>(2 * k + 1);
      }
      length[m] = static_cast<uint8_t>(n);
      for (; n < 16; ++n) shuffle[m][n] = 0x80;  // zero, written past the result and overwritten
    }
  }
};
constexpr PrefixShuffles kShuffles;

// Sixteen bytes at a time while at least 32 remain: each run of sixteen writes two sixteen-byte
// stores, the second ending at most 32 bytes past the run's start, and the output left for the
// rest is never shorter than the input left. The rest goes byte by byte.
__attribute__((target("ssse3"))) uint8_t* expand_bytes_ssse3(const uint8_t* in, size_t n, uint8_t* p) {
  const __m128i prefix = _mm_set1_epi8(static_cast<char>(kPrefix));
  const __m128i top_small = _mm_set1_epi8(23);
  size_t i = 0;
  for (; n - i >= 32; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i small = _mm_cmpeq_epi8(_mm_min_epu8(x, top_small), x);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(small));
    unsigned low = mask & 0xff, high = mask >> 8;
    __m128i lo = _mm_unpacklo_epi8(prefix, x), hi = _mm_unpackhi_epi8(prefix, x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_shuffle_epi8(lo, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.shuffle[low]))));
    p += kShuffles.length[low];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_shuffle_epi8(hi, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.shuffle[high]))));
    p += kShuffles.length[high];
  }
  return expand_bytes(in + i, n - i, p);
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

void Writer::byte_array(ByteView b) {
  head(Major::array, b.size());
  // Bytes below 24 are one-byte integers, the others take a 0x18 prefix: the output is sized
  // exactly once and then written in place.
  const uint8_t* in = b.data();
  const size_t n = b.size();
  const size_t start = out_.size();
  out_.resize(start + n + large_bytes(in, n));
  uint8_t* p = out_.data() + start;
#if defined(__x86_64__)
  if (has_ssse3()) {
    expand_bytes_ssse3(in, n, p);
    return;
  }
#endif
  expand_bytes(in, n, p);
}

}  // namespace cbor
