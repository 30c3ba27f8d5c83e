#include <korvane/coding-tools/json.hpp>

#include <charconv>

namespace korvane::coding {
namespace {

// Builds the value from the parser's events; refuses repeats the policy does not allow.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(const DuplicatePolicy& policy) : policy_(policy) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.value->contains(k)) {
      if (!policy_) return false;
      JsonPath path;
      for (size_t i = 0; i + 1 < stack_.size(); ++i) path.push_back(stack_[i + 1].position);
      if (!policy_(path)) return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* value;
    JsonPathElement position;  // where this container sits in its parent
  };

  // Places a value at the current position and returns where it now lives.
  Json* place(Json&& v, JsonPathElement& where) {
    if (stack_.empty()) {
      root_ = std::move(v);
      where = size_t{0};
      return &root_;
    }
    Json* parent = stack_.back().value;
    if (parent->is_object()) {
      where = key_;
      Json& slot = (*parent)[key_];
      slot = std::move(v);
      return &slot;
    }
    where = parent->size();
    parent->push_back(std::move(v));
    return &parent->back();
  }
  bool put(Json&& v) {
    JsonPathElement where;
    place(std::move(v), where);
    return true;
  }
  bool open(Json&& container) {
    JsonPathElement where;
    Json* p = place(std::move(container), where);
    stack_.push_back(Frame{p, std::move(where)});
    return true;
  }

  const DuplicatePolicy& policy_;
  Json root_;
  std::vector<Frame> stack_;
  std::string key_;
};

}  // namespace

std::optional<Json> parse_strict_json(std::string_view text, const DuplicatePolicy& allow_repeat) {
  // The parser would skip a byte-order mark; JSON text on this system never carries one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;
  StrictBuilder builder(allow_repeat);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.take();
}

std::optional<uint64_t> json_unsigned(const Json& v, uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  uint64_t n = v.get<uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

std::optional<bool> json_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

const std::string* json_string_ptr(const Json& v) { return v.is_string() ? v.get_ptr<const std::string*>() : nullptr; }

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_json_unsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace korvane::coding
