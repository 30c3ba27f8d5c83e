// CBOR (RFC 8949) data items: a writer of preferred-serialization items and a reader of
// well-formed items.
//
// The writer appends heads in their shortest form and definite lengths only; callers write map
// entries and array elements in the order they want them on the wire.
//
// The reader never builds a tree. Item::first checks that the input starts with one well-formed
// data item no deeper than a bound (iteratively, so the bound and not the stack limits nesting)
// and returns a view of its bytes; the views of nested items are taken from there without copying.
// Bytes after the first item are not looked at. Well-formed means RFC 8949 Appendix C: reserved
// additional information, a break outside an indefinite-length item, chunks of an
// indefinite-length string that are not definite strings of the same major type, a two-byte
// simple value below 32 and an odd number of items in an indefinite-length map are malformed.
// Text strings are not checked for UTF-8 here; whoever takes one as text does.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cbor {

using base::Bytes;
using base::ByteView;

enum class Major : uint8_t {
  unsigned_integer = 0,
  negative_integer = 1,
  byte_string = 2,
  text_string = 3,
  array = 4,
  map = 5,
  tag = 6,
  simple = 7,  // simple values, floats and the break
};

enum class DecodeError : uint8_t {
  unexpected_end,  // the input ends inside the item
  malformed,       // not a well-formed item
  too_deep,        // an item stands deeper than the bound
};
std::string_view error_text(DecodeError e);

// The body's own item is level 1; each array or map adds a level for the items inside it.
inline constexpr size_t kDefaultMaxDepth = 256;
inline constexpr uint8_t kIndefinite = 31;
inline constexpr uint8_t kFalse = 0xf4, kTrue = 0xf5, kNull = 0xf6, kUndefined = 0xf7, kBreak = 0xff;

struct Head {
  Major major = Major::unsigned_integer;
  uint8_t info = 0;       // additional information: the low five bits of the initial byte
  uint64_t argument = 0;  // the value, length or count (0 when indefinite)
  uint8_t size = 1;       // bytes the head takes: 1, 2, 3, 5 or 9
  bool indefinite() const { return info == kIndefinite; }
};

// Reads the head at data[pos]. The break byte reads as major simple with info 31; reserved
// additional information (28 to 30) and info 31 on an integer or a tag are malformed.
base::Result<Head, DecodeError> read_head(ByteView data, size_t pos);

// The length of the well-formed data item at the start of data, none of whose items stands
// deeper than max_depth.
base::Result<size_t, DecodeError> item_length(ByteView data, size_t max_depth = kDefaultMaxDepth);

class Elements;
class Entries;

// A view of one well-formed data item inside a buffer that outlives it.
class Item {
 public:
  static base::Result<Item, DecodeError> first(ByteView data, size_t max_depth = kDefaultMaxDepth);

  ByteView bytes() const { return bytes_; }
  const Head& head() const { return head_; }
  Major major() const { return head_.major; }
  bool is(Major m) const { return head_.major == m; }
  bool is_unsigned() const { return is(Major::unsigned_integer); }
  bool is_string() const { return is(Major::text_string) || is(Major::byte_string); }
  bool is_bool() const { return bytes_[0] == kFalse || bytes_[0] == kTrue; }
  bool bool_value() const { return bytes_[0] == kTrue; }
  bool is_null() const { return bytes_[0] == kNull; }
  bool is_undefined() const { return bytes_[0] == kUndefined; }
  bool is_float() const { return is(Major::simple) && head_.info >= 25 && head_.info <= 27; }

  // The contents of a byte or text string, the chunks of an indefinite-length one joined.
  std::string string_value() const;
  // True when this is a byte or text string whose contents equal s.
  bool string_equals(std::string_view s) const;
  // The item a tag encloses.
  Item tag_content() const;
  // The number of elements or entries of a definite-length array or map.
  std::optional<uint64_t> count() const;
  Elements elements() const;  // of an array
  Entries entries() const;    // of a map

 private:
  Item(ByteView bytes, Head head) : bytes_(bytes), head_(head) {}
  static Item at(ByteView data, size_t pos);
  friend class Elements;
  friend class Entries;

  ByteView bytes_;
  Head head_;
};

// The elements of an array in order; next() gives none after the last.
class Elements {
 public:
  std::optional<Item> next();

 private:
  friend class Item;
  Elements(ByteView data, size_t pos, uint64_t remaining, bool indefinite)
      : data_(data), pos_(pos), remaining_(remaining), indefinite_(indefinite) {}
  ByteView data_;
  size_t pos_;
  uint64_t remaining_;
  bool indefinite_;
};

// The key-value entries of a map in order; next() gives none after the last.
class Entries {
 public:
  std::optional<std::pair<Item, Item>> next();

 private:
  friend class Item;
  explicit Entries(Elements items) : items_(items) {}
  Elements items_;
};

// Appends items to a buffer in the preferred serialization.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void head(Major major, uint64_t argument);
  void unsigned_integer(uint64_t v) { head(Major::unsigned_integer, v); }
  void text(std::string_view s);
  void byte_string(ByteView b);
  void array(uint64_t count) { head(Major::array, count); }
  void map(uint64_t count) { head(Major::map, count); }
  void boolean(bool v) { out_.push_back(v ? kTrue : kFalse); }
  void null() { out_.push_back(kNull); }
  // An array of n unsigned integers, one per byte of b, each in its shortest form.
  void byte_array(ByteView b);

 private:
  Bytes& out_;
};

// Bytes needed for a head with this argument: 1, 2, 3, 5 or 9.
constexpr size_t head_size(uint64_t argument) {
  return argument < 24 ? 1 : argument <= 0xff ? 2 : argument <= 0xffff ? 3 : argument <= 0xffffffffu ? 5 : 9;
}

}  // namespace cbor
