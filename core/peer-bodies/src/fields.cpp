// Field keys, values by kind, enumeration names, tagged maps and records.
#include "fields.hpp"

#include <base/text.hpp>

namespace korvane::peer_bodies {

// Checks CBOR items and turns them into plain values, or into a BodyError whose text says what was
// found and what was expected. A body is cut and parsed by body_item, opened by map_entries and,
// for a tagged map, divided by split_tagged. Keys are then matched through field_index, and
// require looks for gaps in the bit set of fields seen. The first failure ends the reading, and no
// state is kept between calls.
std::string_view error_text(BodyFailure f) {
  switch (f) {
    case BodyFailure::unexpected_end: return "unexpected end of data";
    case BodyFailure::invalid_data: return "invalid data";
    case BodyFailure::refused: return "body refused";
  }
  return "body failure";
}

namespace detail {

namespace {

std::string decimal(unsigned __int128 v) {
  std::string s;
  // Digits come out lowest first, so each goes in at the front. The test stands at the end so that
  // 0 still gives "0".
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

std::string integer_text(const Item& item) {
  // CBOR stores a negative integer -1-n as n, so argument 0 prints as -1. The widening must come
  // before the + 1: the largest argument, 2^64-1, would wrap to 0 in 64 bits.
  if (item.is(cbor::Major::negative_integer)) return "-" + decimal(static_cast<unsigned __int128>(item.head().argument) + 1);
  return decimal(item.head().argument);
}

std::string enclosed(std::string_view s) { return "`" + std::string(s) + "`"; }

// Text with every byte that does not begin a well-formed UTF-8 sequence shown as U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t len = 1;
    // Tries prefixes of one to four bytes; the shortest valid one is exactly one character. A
    // failed try leaves len at 0, which survives only when no prefix is valid.
    for (size_t n = 1; n <= 4 && pos + n <= bytes.size(); ++n) {
      if (base::utf8_valid(bytes.substr(pos, n))) {
        len = n;
        break;
      }
      len = 0;
    }
    // Only one byte is given up, so reading resumes at the very next one: a lone 0xff between a
    // and b gives a, U+FFFD, b, and a cut-off 0xe2 0x82 at the end gives two U+FFFD.
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

}  // namespace

BodyError refused(std::string message) { return BodyError(BodyFailure::refused, std::move(message)); }

BodyError from_cbor(cbor::DecodeError e) {
  // Truncation stays a failure of its own, without text; other decoding errors become invalid_data
  // with the decoder's wording.
  if (e == cbor::DecodeError::unexpected_end) return BodyError(BodyFailure::unexpected_end);
  return BodyError(BodyFailure::invalid_data, std::string(cbor::error_text(e)));
}

BodyResult<Item> body_item(base::ByteView body, size_t limit) {
  // The cut comes before parsing, so an item that runs past the limit reads as truncated data,
  // while surplus bytes behind a complete item do no harm.
  if (body.size() > limit) body = body.first(limit);
  auto item = Item::first(body);
  if (!item) return base::unexpected(from_cbor(item.error()));
  return *item;
}

std::string found(const Item& item) {
  switch (item.major()) {
    case cbor::Major::unsigned_integer:
    case cbor::Major::negative_integer: return "integer " + enclosed(integer_text(item));
    case cbor::Major::byte_string: return "byte array";
    case cbor::Major::text_string: return "string \"" + lossy(item.string_value()) + "\"";
    case cbor::Major::array: return "sequence";
    case cbor::Major::map: return "map";
    case cbor::Major::tag: return "tag " + enclosed(decimal(item.head().argument));
    // This major type covers booleans, null, undefined and floats alike, so they are told apart
    // after the switch.
    case cbor::Major::simple: break;
  }
  if (item.is_bool()) return std::string("boolean ") + (item.bool_value() ? "`true`" : "`false`");
  if (item.is_null()) return "null";
  if (item.is_undefined()) return "undefined";
  if (item.is_float()) return "floating point";
  return "simple value";
}

BodyError invalid_type(const Item& item, std::string_view expected) {
  return refused("invalid type: " + found(item) + ", expected " + std::string(expected));
}
BodyError missing_field(std::string_view name) { return refused("missing field " + enclosed(name)); }
BodyError duplicate_field(std::string_view name) { return refused("duplicate field " + enclosed(name)); }

BodyError unknown_variant(std::string_view value, Names names) {
  std::string m = "unknown variant " + enclosed(value) + ", expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) m += ", ";
    m += enclosed(names[i]);
  }
  return refused(std::move(m));
}

BodyResult<uint64_t> read_u64(const Item& item) {
  if (item.is_unsigned()) return item.head().argument;
  // A negative integer is the right kind with a value out of range, hence "invalid value" here and
  // "invalid type" for non-integers.
  if (item.is(cbor::Major::negative_integer))
    return base::unexpected(refused("invalid value: integer " + enclosed(integer_text(item)) + ", expected u64"));
  return base::unexpected(invalid_type(item, "u64"));
}

BodyResult<uint32_t> read_u32(const Item& item) {
  if (item.is_unsigned() && item.head().argument <= UINT32_MAX) return static_cast<uint32_t>(item.head().argument);
  // Reached by 4294967296 and above as well as by negatives; both are integers that do not fit.
  if (item.is_unsigned() || item.is(cbor::Major::negative_integer))
    return base::unexpected(refused("invalid value: integer " + enclosed(integer_text(item)) + ", expected u32"));
  return base::unexpected(invalid_type(item, "u32"));
}

BodyResult<bool> read_bool(const Item& item) {
  if (item.is_bool()) return item.bool_value();
  return base::unexpected(invalid_type(item, "a boolean"));
}

BodyResult<std::string> read_text(const Item& item) {
  if (!item.is_string()) return base::unexpected(invalid_type(item, "a string"));
  std::string s = item.string_value();
  if (!base::utf8_valid(s)) {
    // The same bad bytes fail differently by kind: a byte string was merely not usable as text and
    // is refused, while a text string breaks CBOR's own UTF-8 rule and is invalid data.
    if (item.is(cbor::Major::byte_string)) return base::unexpected(refused("invalid value: byte array, expected a string"));
    return base::unexpected(BodyError(BodyFailure::invalid_data, "text string is not UTF-8"));
  }
  return s;
}

namespace {

BodyResult<size_t> name_index(std::string_view name, Names names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // Names taken straight from an item may not have been checked for UTF-8, so the message shows
  // them through lossy.
  return base::unexpected(unknown_variant(lossy(name), names));
}

}  // namespace

BodyResult<size_t> read_name(const Item& item, Names names) {
  // Only a text string counts as a bare name; a byte string falls to the "string or map" refusal
  // below.
  if (item.is(cbor::Major::text_string)) return name_index(BASE_TRY(read_text(item)), names);
  if (!item.is(cbor::Major::map)) return base::unexpected(invalid_type(item, "string or map"));
  auto entries = item.entries();
  auto first = entries.next();
  // The second next() must find nothing, so an empty map and a map of two or more entries are both
  // refused.
  if (!first || entries.next()) return base::unexpected(refused("invalid value: map, expected map with a single key"));
  if (!first->first.is_string()) return base::unexpected(invalid_type(first->first, "variant identifier"));
  size_t index = BASE_TRY(name_index(first->first.string_value(), names));
  const Item& unit = first->second;
  if (!unit.is(cbor::Major::map) || unit.entries().next()) return base::unexpected(invalid_type(unit, "unit"));
  return index;
}

BodyResult<EntryList> map_entries(const Item& item, std::string_view what) {
  if (!item.is(cbor::Major::map)) return base::unexpected(invalid_type(item, what));
  // Order and repeated keys are kept as they came, which lets split_tagged and read_fields detect
  // duplicates.
  EntryList out;
  auto entries = item.entries();
  while (auto e = entries.next()) out.push_back({e->first, e->second});
  return out;
}

BodyResult<Tagged> split_tagged(const EntryList& entries, std::string_view tag, Names names, TagKind kind) {
  Tagged out;
  bool have = false;
  for (const auto& e : entries) {
    // Entries that do not match are set aside unjudged; the kind of their keys is checked only if
    // the rest later goes through field_index.
    if (!e.key.string_equals(tag)) {
      out.rest.push_back(e);
      continue;
    }
    // The loop runs on after the tag is found, since the tag may stand anywhere and a second one
    // must still be caught.
    if (have) return base::unexpected(duplicate_field(tag));
    have = true;
    const Item& v = e.value;
    bool name_kind = v.is(cbor::Major::text_string) || (kind == TagKind::text_or_bytes && v.is(cbor::Major::byte_string));
    if (!name_kind) {
      if (kind == TagKind::text)
        return base::unexpected(BodyError(BodyFailure::invalid_data, "the tag " + enclosed(tag) + " is not a text string"));
      return base::unexpected(invalid_type(v, "variant identifier"));
    }
    out.variant = BASE_TRY(name_index(v.string_value(), names));
  }
  if (!have) return base::unexpected(missing_field(tag));
  return out;
}

BodyResult<std::optional<size_t>> field_index(const Item& key, Names fields) {
  if (!key.is_string()) return base::unexpected(invalid_type(key, "field identifier"));
  for (size_t i = 0; i < fields.size(); ++i)
    if (key.string_equals(fields[i])) return std::optional<size_t>(i);
  // An empty optional is a success that means an unknown key, which callers skip; only a key that
  // is not a string is an error.
  return std::optional<size_t>();
}

BodyResult<void> require(uint32_t seen, Names fields, uint32_t required) {
  for (size_t i = 0; i < fields.size(); ++i) {
    // Bit i stands for fields[i], the numbering read_fields uses. With required 0b111 and seen
    // 0b101, fields[1] is reported. The shift limits a record to 32 fields.
    uint32_t bit = uint32_t{1} << i;
    if ((required & bit) && !(seen & bit)) return base::unexpected(missing_field(fields[i]));
  }
  return {};
}

}  // namespace detail
}  // namespace korvane::peer_bodies
