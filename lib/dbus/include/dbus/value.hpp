// D-Bus values as plain data: every message body is read into and written from a list of
// Value, each carrying its complete single-type signature. No sd-bus object crosses a thread:
// messages are built and read on the connection's strand, and only these values leave it.
#pragma once

#include <base/bytes.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

typedef struct sd_bus_message sd_bus_message;

namespace dbus {

class Value;
using Values = std::vector<Value>;

class Value {
 public:
  // Strings, object paths and signatures hold std::string; arrays (other than "ay"), structures
  // and dictionary entries hold their elements; a variant holds its one inner value; "ay" holds
  // its bytes.
  using Data = std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                            std::int64_t, std::uint64_t, double, std::string, Values,
                            std::shared_ptr<const Value>, base::Bytes>;

  Value() : signature_("b"), data_(false) {}
  Value(std::string signature, Data data) : signature_(std::move(signature)), data_(std::move(data)) {}

  static Value boolean(bool v) { return {"b", v}; }
  static Value byte(std::uint8_t v) { return {"y", v}; }
  static Value u16(std::uint16_t v) { return {"q", v}; }
  static Value i32(std::int32_t v) { return {"i", v}; }
  static Value u32(std::uint32_t v) { return {"u", v}; }
  static Value u64(std::uint64_t v) { return {"t", v}; }
  static Value string(std::string v) { return {"s", std::move(v)}; }
  static Value object_path(std::string v) { return {"o", std::move(v)}; }
  static Value variant(Value inner) { return {"v", std::make_shared<const Value>(std::move(inner))}; }
  static Value bytes(base::Bytes v) { return {"ay", std::move(v)}; }
  // An array of elements of the complete type `element` (they must all have it).
  static Value array(std::string element, Values elements) { return {"a" + element, std::move(elements)}; }
  static Value structure(Values fields);
  // A dictionary a{KV} from its entries.
  static Value dict(std::string key, std::string value, std::vector<std::pair<Value, Value>> entries);
  // An empty a{sv}.
  static Value empty_options() { return dict("s", "v", {}); }

  const std::string& signature() const { return signature_; }
  const Data& data() const { return data_; }

  std::optional<bool> as_bool() const;
  std::optional<std::uint32_t> as_u32() const;
  // The text of an "s" value (not an object path).
  const std::string* as_string() const;
  // The text of an "o" value.
  const std::string* as_path() const;
  // The bytes of an "ay" value.
  const base::Bytes* as_bytes() const;
  // The inner value of a "v".
  const Value* as_variant() const;
  // The elements of an array, a structure or a dictionary entry.
  const Values* elements() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::string signature_;
  Data data_;
};

// A list of values from its items. (Use it inside coroutines: g++ 12 cannot put a braced list
// of values into a coroutine frame.)
template <class... A>
Values values(A&&... items) {
  Values out;
  out.reserve(sizeof...(items));
  (out.push_back(std::forward<A>(items)), ...);
  return out;
}

// The entry of the dictionary `dict` (an a{sX} or a{oX}) whose key is `key`; null when it is not
// a dictionary keyed by text or has no such entry.
const Value* dict_find(const Value& dict, std::string_view key);

// The signature of a body: the values' signatures joined.
std::string body_signature(const Values& values);

bool is_object_path(std::string_view path);

namespace detail {
// Reads the rest of the message body; negative errno on a malformed body.
int read_body(sd_bus_message* m, Values& out);
// Appends the values to the message; negative errno on a bad signature.
int append_body(sd_bus_message* m, const Values& values);
}  // namespace detail

}  // namespace dbus
