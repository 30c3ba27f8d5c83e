// Writing commands: compact JSON, keys in declaration order.
#include <korvane/daemon/command_json.hpp>

#include "records.hpp"

#include <korvane/protocol/device_id.hpp>

#include <base/text.hpp>

namespace korvane::daemon {
namespace {

// Appends JSON to a string it holds by reference, so that string must outlive the writer. Nothing
// is buffered or checked for balance: whoever opens an object or array must also close it and
// place the commas.
class Writer {
 public:
  explicit Writer(std::string& out) : o_(out) {}

  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    o_ += '"';
    for (char ch : s) {
      // Plain char may be signed; without this cast a byte such as 0xc3 would be negative and fall
      // into the control character branch.
      auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        o_ += '\\';
        o_ += ch;
      } else if (c == '\n') {
        o_ += "\\n";
      } else if (c == '\r') {
        o_ += "\\r";
      } else if (c == '\t') {
        o_ += "\\t";
      } else if (c == '\b') {
        o_ += "\\b";
      } else if (c == '\f') {
        o_ += "\\f";
      } else if (c < 0x20) {
        o_ += "\\u00";
        o_ += kHex[c >> 4];
        o_ += kHex[c & 15];
      } else {
        o_ += ch;
      }
    }
    o_ += '"';
  }
  void number(uint64_t n) { o_ += std::to_string(n); }
  // Writes the bytes as an array of decimal numbers without leading zeros: 7, 42 and 205 give
  // [7,42,205].
  void bytes(const uint8_t* p, size_t n) {
    o_ += '[';
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
      if (i) o_ += ',';
      uint8_t b = p[i];
      size_t k = 0;
      if (b >= 100) buf[k++] = static_cast<char>('0' + b / 100);
      // The middle digit depends on the whole value, not on the hundreds: for 205, 20 % 10 gives
      // the 0 that must stay.
      if (b >= 10) buf[k++] = static_cast<char>('0' + b / 10 % 10);
      buf[k++] = static_cast<char>('0' + b % 10);
      o_.append(buf, k);
    }
    o_ += ']';
  }

  // Picks the JSON form at compile time; the first matching branch wins. An explicit byte_array
  // form therefore beats the type, and a vector of uint8_t is caught as bytes before the general
  // vector branch.
  template <class Form, class T>
  void value(const T& v) {
    using namespace forms;
    if constexpr (std::is_same_v<Form, core::form::byte_array>) {
      bytes(v.data(), v.size());
    } else if constexpr (is_optional<T>::value) {
      // Null is for an optional met as a value, such as an array element; members() drops an empty
      // optional field before it gets here.
      if (v)
        value<core::form::by_type>(*v);
      else
        o_ += "null";
    } else if constexpr (std::is_same_v<T, bool>) {
      o_ += v ? "true" : "false";
    } else if constexpr (Unsigned<T>) {
      number(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      string(v);
    } else if constexpr (std::is_same_v<T, core::Uuid>) {
      string(base::uuid_text(v));
    } else if constexpr (std::is_same_v<T, protocol::DeviceId>) {
      // The array has no room set aside for a terminator, so the view takes its length from the
      // array size.
      char text[protocol::kDeviceIdTextLength];
      protocol::encode_device_id(v, text);
      string(std::string_view(text, sizeof text));
    } else if constexpr (is_byte_array<T>::value || std::is_same_v<T, std::vector<uint8_t>>) {
      bytes(v.data(), v.size());
    } else if constexpr (is_vector<T>::value) {
      o_ += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) o_ += ',';
        value<core::form::by_type>(v[i]);
      }
      o_ += ']';
    } else if constexpr (Enumeration<T>) {
      string(core::enum_name(v));
    } else if constexpr (std::is_same_v<T, protocol::Recipient>) {
      o_ += "{\"kind\":";
      string(core::enum_name(v.kind));
      o_ += ",\"id\":";
      // The kind decides which field is read: a device recipient gives its device id, any other
      // kind its id as a UUID.
      if (v.kind == protocol::Recipient::Kind::device)
        value<core::form::by_type>(v.device);
      else
        value<core::form::by_type>(core::Uuid(v.id));
      o_ += '}';
    } else if constexpr (std::is_same_v<T, std::map<std::string, base::Bytes>>) {
      o_ += '{';
      bool first = true;
      for (const auto& [k, b] : v) {  // std::map keeps the keys in ascending byte order
        if (!first) o_ += ',';
        first = false;
        string(k);
        o_ += ':';
        bytes(b.data(), b.size());
      }
      o_ += '}';
    } else if constexpr (is_variant<T>::value) {
      // The alternative's own tag becomes "kind" and its fields follow in the same object, hence
      // false for `first`.
      std::visit(
          [&](const auto& alt) {
            o_ += "{\"kind\":";
            string(std::decay_t<decltype(alt)>::tag);
            members(alt, false);
            o_ += '}';
          },
          v);
    } else {
      // Stops the build for a type with no form, rather than writing something a reader could not
      // parse.
      static_assert(Record<T>, "no JSON form for this type");
      o_ += '{';
      members(v, true);
      o_ += '}';
    }
  }

  // The members of a record; `first` when nothing stands before them in the object.
  template <class S>
  void members(const S& s, bool first) {
    // record_fields gives a tuple of field descriptors, and the comma fold below visits them from
    // left to right, which fixes the key order.
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            using F = std::decay_t<decltype(fd)>;
            const auto& m = s.*(fd.member);
            // An empty optional leaves out its key too. Returning before `first` is touched keeps
            // the commas right when the skipped field would have been the first.
            if constexpr (forms::is_optional<typename F::member_type>::value)
              if (!m) return;
            if (!first) o_ += ',';
            first = false;
            string(fd.key);
            o_ += ':';
            value<typename F::form_type>(m);
          };
          (void)one;
          (one(f), ...);
        },
        forms::record_fields<S>());
  }

 private:
  std::string& o_;
};

}  // namespace

// Builds one object that starts with the command's name and continues with its fields, as in
// {"command":"...","key":...}. A command without fields gives just the first pair.
std::string write_command(const core::CoreCommand& command) {
  std::string out;
  Writer w(out);
  std::visit(
      [&](const auto& c) {
        out += "{\"command\":";
        w.string(std::decay_t<decltype(c)>::name);
        w.members(c, false);
        out += '}';
      },
      command.kind);
  return out;
}

// Put together by hand, because the text of a UUID is hex digits and dashes and needs no escaping.
std::string write_mirror_ticket_request(const MirrorTicketRequest& request) {
  return "{\"session_id\":\"" + base::uuid_text(request.session_id) + "\"}";
}

}  // namespace korvane::daemon
