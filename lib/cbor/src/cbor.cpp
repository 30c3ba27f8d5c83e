// CBOR heads, the well-formedness walk and the writer.
#include <cbor/cbor.hpp>

#include <cstring>
#include <vector>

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

void Writer::byte_array(ByteView b) {
  head(Major::array, b.size());
  // Bytes below 24 are one-byte integers, the others take a 0x18 prefix: the output is sized
  // exactly once, and runs of eight small bytes are copied as they are.
  constexpr uint64_t kHigh = 0x8080808080808080ull, kAdd = 0x6868686868686868ull;  // 0x68 + 24 = 0x80
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full, kOnes = 0x0101010101010101ull;
  const uint8_t* in = b.data();
  size_t n = b.size(), i = 0;
  // The bytes of 24 or more, eight at a time: a byte's top bit is set when it is 128 or more, or
  // when its low seven bits plus 0x68 reach 0x80 (no byte can carry into its neighbour then);
  // the per-byte flags are summed by one multiplication.
  size_t large = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    uint64_t flags = ((w | ((w & kLow7) + kAdd)) & kHigh) >> 7;
    large += static_cast<size_t>((flags * kOnes) >> 56);
  }
  for (; i < n; ++i) large += in[i] >= 24;
  size_t start = out_.size();
  out_.resize(start + b.size() + large);
  uint8_t* p = out_.data() + start;
  i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    // A byte of 128 or more has its top bit set; one of 24 to 127 gets it by adding 0x68, with
    // no carry into its neighbour.
    if (((w | (w + kAdd)) & kHigh) == 0) {
      std::memcpy(p, in + i, 8);
      p += 8;
      continue;
    }
    for (size_t k = i; k < i + 8; ++k) {
      uint8_t v = in[k];
      if (v >= 24) *p++ = 0x18;
      *p++ = v;
    }
  }
  for (; i < n; ++i) {
    uint8_t v = in[i];
    if (v >= 24) *p++ = 0x18;
    *p++ = v;
  }
}

}  // namespace cbor
