#include <dbus/value.hpp>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

namespace dbus {

Value Value::structure(Values fields) {
  std::string sig = "(";
  for (const auto& f : fields) sig += f.signature();
  sig += ")";
  return {std::move(sig), std::move(fields)};
}

Value Value::dict(std::string key, std::string value, std::vector<std::pair<Value, Value>> entries) {
  std::string entry_sig = "{" + key + value + "}";
  Values elements;
  elements.reserve(entries.size());
  for (auto& [k, v] : entries) {
    Values pair;
    pair.push_back(std::move(k));
    pair.push_back(std::move(v));
    elements.emplace_back(entry_sig, std::move(pair));
  }
  return {"a" + entry_sig, std::move(elements)};
}

std::optional<bool> Value::as_bool() const {
  const bool* b = signature_ == "b" ? std::get_if<bool>(&data_) : nullptr;
  if (!b) return std::nullopt;
  return *b;
}

std::optional<std::uint32_t> Value::as_u32() const {
  const std::uint32_t* u = signature_ == "u" ? std::get_if<std::uint32_t>(&data_) : nullptr;
  if (!u) return std::nullopt;
  return *u;
}

// A value built with data of another kind than its signature says reads as none.
const std::string* Value::as_string() const { return signature_ == "s" ? std::get_if<std::string>(&data_) : nullptr; }
const std::string* Value::as_path() const { return signature_ == "o" ? std::get_if<std::string>(&data_) : nullptr; }
// Only the byte-string form: an "ay" built from a list of "y" values (as a message never is).
const base::Bytes* Value::as_bytes() const { return signature_ == "ay" ? std::get_if<base::Bytes>(&data_) : nullptr; }

const Value* Value::as_variant() const {
  const auto* inner = signature_ == "v" ? std::get_if<std::shared_ptr<const Value>>(&data_) : nullptr;
  return inner ? inner->get() : nullptr;
}

const Values* Value::elements() const { return std::get_if<Values>(&data_); }

bool operator==(const Value& a, const Value& b) {
  if (a.signature_ != b.signature_) return false;
  if (a.signature_ == "v") return *a.as_variant() == *b.as_variant();
  return a.data_ == b.data_;
}

const Value* dict_find(const Value& dict, std::string_view key) {
  const auto& sig = dict.signature();
  if (sig.size() < 4 || sig[0] != 'a' || sig[1] != '{' || (sig[2] != 's' && sig[2] != 'o')) return nullptr;
  for (const auto& entry : *dict.elements()) {
    const auto& kv = *entry.elements();
    if (std::get<std::string>(kv[0].data()) == key) return &kv[1];
  }
  return nullptr;
}

std::string body_signature(const Values& values) {
  std::string sig;
  for (const auto& v : values) sig += v.signature();
  return sig;
}

bool is_object_path(std::string_view path) {
  std::string p(path);
  return sd_bus_object_path_is_valid(p.c_str()) > 0;
}

namespace detail {

namespace {

int read_one(sd_bus_message* m, char type, const char* contents, Value& out);

template <class T>
int read_basic(sd_bus_message* m, char type, const char* sig, Value& out) {
  T v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  if (r < 0) return r;
  out = Value(sig, v);
  return 1;
}

int read_one(sd_bus_message* m, char type, const char* contents, Value& out) {
  switch (type) {
    case 'b': {
      int v = 0;
      int r = sd_bus_message_read_basic(m, 'b', &v);
      if (r < 0) return r;
      out = Value::boolean(v != 0);
      return 1;
    }
    case 'y': return read_basic<std::uint8_t>(m, 'y', "y", out);
    case 'n': return read_basic<std::int16_t>(m, 'n', "n", out);
    case 'q': return read_basic<std::uint16_t>(m, 'q', "q", out);
    case 'i': return read_basic<std::int32_t>(m, 'i', "i", out);
    case 'h': return read_basic<std::int32_t>(m, 'h', "i", out);
    case 'u': return read_basic<std::uint32_t>(m, 'u', "u", out);
    case 'x': return read_basic<std::int64_t>(m, 'x', "x", out);
    case 't': return read_basic<std::uint64_t>(m, 't', "t", out);
    case 'd': return read_basic<double>(m, 'd', "d", out);
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      int r = sd_bus_message_read_basic(m, type, &s);
      if (r < 0) return r;
      out = Value(std::string(1, type), std::string(s));
      return 1;
    }
    case 'a': {
      if (std::strcmp(contents, "y") == 0) {
        const void* p = nullptr;
        size_t n = 0;
        int r = sd_bus_message_read_array(m, 'y', &p, &n);
        if (r < 0) return r;
        const auto* b = static_cast<const std::uint8_t*>(p);
        out = Value::bytes(base::Bytes(b, b + n));
        return 1;
      }
      int r = sd_bus_message_enter_container(m, 'a', contents);
      if (r < 0) return r;
      Values elements;
      r = read_body(m, elements);
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      out = Value(std::string("a") + contents, std::move(elements));
      return 1;
    }
    case 'r':
    case 'e': {
      int r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      Values elements;
      r = read_body(m, elements);
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      std::string sig = type == 'r' ? "(" : "{";
      sig += contents;
      sig += type == 'r' ? ")" : "}";
      out = Value(std::move(sig), std::move(elements));
      return 1;
    }
    case 'v': {
      int r = sd_bus_message_enter_container(m, 'v', contents);
      if (r < 0) return r;
      char inner_type = 0;
      const char* inner_contents = nullptr;
      r = sd_bus_message_peek_type(m, &inner_type, &inner_contents);
      if (r <= 0) return r < 0 ? r : -EBADMSG;
      Value inner;
      r = read_one(m, inner_type, inner_contents, inner);
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      out = Value::variant(std::move(inner));
      return 1;
    }
    default: return -EBADMSG;
  }
}

int append_one(sd_bus_message* m, const Value& v) {
  const std::string& sig = v.signature();
  if (sig.empty()) return -EINVAL;
  char type = sig[0];
  switch (type) {
    case 'b': {
      int b = std::get<bool>(v.data()) ? 1 : 0;
      return sd_bus_message_append_basic(m, 'b', &b);
    }
    case 'y': return sd_bus_message_append_basic(m, 'y', &std::get<std::uint8_t>(v.data()));
    case 'n': return sd_bus_message_append_basic(m, 'n', &std::get<std::int16_t>(v.data()));
    case 'q': return sd_bus_message_append_basic(m, 'q', &std::get<std::uint16_t>(v.data()));
    case 'i': return sd_bus_message_append_basic(m, 'i', &std::get<std::int32_t>(v.data()));
    case 'u': return sd_bus_message_append_basic(m, 'u', &std::get<std::uint32_t>(v.data()));
    case 'x': return sd_bus_message_append_basic(m, 'x', &std::get<std::int64_t>(v.data()));
    case 't': return sd_bus_message_append_basic(m, 't', &std::get<std::uint64_t>(v.data()));
    case 'd': return sd_bus_message_append_basic(m, 'd', &std::get<double>(v.data()));
    case 's':
    case 'o':
    case 'g': return sd_bus_message_append_basic(m, type, std::get<std::string>(v.data()).c_str());
    case 'a': {
      std::string element = sig.substr(1);
      if (const auto* bytes = std::get_if<base::Bytes>(&v.data())) {
        return sd_bus_message_append_array(m, 'y', bytes->data(), bytes->size());
      }
      int r = sd_bus_message_open_container(m, 'a', element.c_str());
      if (r < 0) return r;
      for (const auto& e : *v.elements()) {
        if (e.signature() != element) return -EINVAL;
        r = append_one(m, e);
        if (r < 0) return r;
      }
      return sd_bus_message_close_container(m);
    }
    case '(':
    case '{': {
      std::string inner = sig.substr(1, sig.size() - 2);
      int r = sd_bus_message_open_container(m, type == '(' ? 'r' : 'e', inner.c_str());
      if (r < 0) return r;
      for (const auto& e : *v.elements()) {
        r = append_one(m, e);
        if (r < 0) return r;
      }
      return sd_bus_message_close_container(m);
    }
    case 'v': {
      const Value* inner = v.as_variant();
      int r = sd_bus_message_open_container(m, 'v', inner->signature().c_str());
      if (r < 0) return r;
      r = append_one(m, *inner);
      if (r < 0) return r;
      return sd_bus_message_close_container(m);
    }
    default: return -EINVAL;
  }
}

}  // namespace

int read_body(sd_bus_message* m, Values& out) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    if (r == 0) return 0;
    Value v;
    r = read_one(m, type, contents, v);
    if (r < 0) return r;
    out.push_back(std::move(v));
  }
}

int append_body(sd_bus_message* m, const Values& values) {
  for (const auto& v : values) {
    int r = append_one(m, v);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace detail

}  // namespace dbus
