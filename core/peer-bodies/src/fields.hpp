// Reading the named fields of the peer bodies from CBOR item views: field keys, values by kind,
// enumeration names, tagged maps and records, with the refusal messages of each.
#pragma once

#include <korvane/peer_bodies/error.hpp>

#include <cbor/cbor.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::peer_bodies::detail {

using cbor::Item;
using Names = std::span<const std::string_view>;

BodyError refused(std::string message);
BodyError from_cbor(cbor::DecodeError e);

// The body's one data item: the body is cut at the limit and read from its start; the bytes
// after the item are not looked at.
BodyResult<Item> body_item(base::ByteView body, size_t limit);

// What was found, for "invalid type: <found>, expected <what>".
std::string found(const Item& item);
BodyError invalid_type(const Item& item, std::string_view expected);
BodyError missing_field(std::string_view name);
BodyError duplicate_field(std::string_view name);
BodyError unknown_variant(std::string_view value, Names names);

BodyResult<uint64_t> read_u64(const Item& item);
BodyResult<uint32_t> read_u32(const Item& item);
BodyResult<bool> read_bool(const Item& item);
// A text string, or a byte string whose bytes are valid UTF-8.
BodyResult<std::string> read_text(const Item& item);
// An enumeration value: its name as text, or a map of one entry whose key is the name and whose
// value is an empty map. Answers the name's index.
BodyResult<size_t> read_name(const Item& item, Names names);

struct Entry {
  Item key;
  Item value;
};
using EntryList = std::vector<Entry>;

// The entries of a map, or "invalid type: ..., expected <what>".
BodyResult<EntryList> map_entries(const Item& item, std::string_view what);

// A map tagged by one of its keys: the tag's value names the variant; the other entries are the
// variant's body, in their order.
struct Tagged {
  size_t variant = 0;
  EntryList rest;
};
enum class TagKind {
  text,           // the tag's value must be a text string; another kind is invalid data
  text_or_bytes,  // a byte string of the name counts too; another kind is refused
};
BodyResult<Tagged> split_tagged(const EntryList& entries, std::string_view tag, Names names, TagKind kind);

// Reads the fields of a record: read(index, value) for every entry whose key (text, or a byte
// string of the same bytes) names fields[index]. A field given twice is refused, other string
// keys are passed over, a key of another kind is refused. Answers the bit set of fields seen.
template <class F>
BodyResult<uint32_t> read_fields(const EntryList& entries, Names fields, F&& read);
// The first field of `required`, in declaration order, missing from `seen`.
BodyResult<void> require(uint32_t seen, Names fields, uint32_t required);

// The index of the field a key names, none for another string, or the refusal of another kind.
BodyResult<std::optional<size_t>> field_index(const Item& key, Names fields);

template <class F>
BodyResult<uint32_t> read_fields(const EntryList& entries, Names fields, F&& read) {
  uint32_t seen = 0;
  for (const auto& e : entries) {
    auto index = BASE_TRY(field_index(e.key, fields));
    if (!index) continue;
    uint32_t bit = uint32_t{1} << *index;
    if (seen & bit) return base::unexpected(duplicate_field(fields[*index]));
    seen |= bit;
    BASE_TRY(read(*index, e.value));
  }
  return seen;
}

inline constexpr uint32_t all_of(size_t n) { return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1; }

}  // namespace korvane::peer_bodies::detail
