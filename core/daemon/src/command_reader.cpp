// Reading commands from their tape: the value forms, records, tagged records, the recipient, the
// envelope's map, the value checks and the operation check.
#include <korvane/daemon/command_json.hpp>

#include "json_tape.hpp"
#include "records.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/pairing_wire.hpp>

#include <cstring>
#include <limits>

namespace korvane::daemon {
namespace {

using json::Tape;
using json::Tok;
using json::Token;

// One value of the tape: a token, or one element of a byte run.
struct Val {
  const Token* tok = nullptr;
  int byte = -1;
  size_t index = 0;  // the token's index
};

// Walks the elements of an array (or of the outermost command array after its name).
class Elements {
 public:
  Elements(const Tape& t, size_t first) : t_(t), pos_(first) {}
  bool next(Val& v) {
    if (pos_ >= t_.tokens.size() || t_.tokens[pos_].type == Tok::end) return false;
    const Token& k = t_.tokens[pos_];
    if (k.type == Tok::bytes) {
      v = {&k, t_.run(k)[sub_], pos_};
      if (++sub_ == k.b) {
        sub_ = 0;
        ++pos_;
      }
      return true;
    }
    v = {&k, -1, pos_};
    pos_ = t_.skip(pos_);
    return true;
  }

 private:
  const Tape& t_;
  size_t pos_;
  size_t sub_ = 0;
};

// Walks the members of an object: the key's text and the value.
class Members {
 public:
  Members(const Tape& t, size_t first) : t_(t), pos_(first) {}
  bool next(std::string_view& key, Val& v) {
    if (pos_ >= t_.tokens.size() || t_.tokens[pos_].type != Tok::key) return false;
    key = t_.str(t_.tokens[pos_]);
    v = {&t_.tokens[pos_ + 1], -1, pos_ + 1};
    pos_ = t_.skip(pos_ + 1);
    return true;
  }

 private:
  const Tape& t_;
  size_t pos_;
};

class Reader {
 public:
  explicit Reader(const Tape& t) : t_(t) {}

  // --- value forms ---

  template <class Form, class T>
  bool read(Val v, T& out) {
    using namespace forms;
    if constexpr (std::is_same_v<Form, form::byte_array>) {
      return read_byte_array(v, out.data(), out.size());
    } else if constexpr (is_optional<T>::value) {
      if (is_null(v)) {
        out.reset();
        return true;
      }
      out.emplace();
      return read<form::by_type>(v, *out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.byte >= 0 || v.tok->type != Tok::boolean) return false;
      out = v.tok->flag;
      return true;
    } else if constexpr (Unsigned<T>) {
      uint64_t n = 0;
      if (!read_unsigned(v, n) || n > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(n);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      auto s = text(v);
      if (!s) return false;
      out.assign(s->data(), s->size());
      return true;
    } else if constexpr (std::is_same_v<T, core::Uuid>) {
      auto s = text(v);
      if (!s) return false;
      auto id = parse_uuid_text(*s);
      if (!id) return false;
      out = *id;
      return true;
    } else if constexpr (std::is_same_v<T, protocol::DeviceId>) {
      auto s = text(v);
      if (!s) return false;
      auto id = protocol::parse_device_id(*s);
      if (!id) return false;
      out = id.value();
      return true;
    } else if constexpr (is_byte_array<T>::value) {
      return read_byte_array(v, out.data(), out.size());
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      return read_byte_list(v, out);
    } else if constexpr (is_vector<T>::value) {
      if (v.byte >= 0 || v.tok->type != Tok::array) return false;
      out.clear();
      out.reserve(v.tok->a);
      Elements e(t_, v.index + 1);
      Val el;
      while (e.next(el)) {
        out.emplace_back();
        if (!read<form::by_type>(el, out.back())) return false;
      }
      return true;
    } else if constexpr (Enumeration<T>) {
      auto i = enum_position<T>(v);
      if (!i) return false;
      out = core::EnumInfo<T>::at(*i);
      return true;
    } else if constexpr (std::is_same_v<T, protocol::Recipient>) {
      return read_recipient(v, out);
    } else if constexpr (std::is_same_v<T, std::map<std::string, base::Bytes>>) {
      return read_byte_map(v, out);
    } else if constexpr (is_variant<T>::value) {
      return read_tagged(v, out);
    } else {
      static_assert(Record<T>, "no JSON form for this type");
      return read_record(v, out);
    }
  }

  // --- records ---

  template <class S>
  bool read_record(Val v, S& out) {
    if (v.byte >= 0) return false;
    if (v.tok->type == Tok::object) return read_members(Members(t_, v.index + 1), out);
    if (v.tok->type == Tok::array) return read_positional(v.tok->a, Elements(t_, v.index + 1), out);
    return false;
  }

  // The fields of S from an object's members: unknown keys skipped, a repeated field refused, a
  // missing one refused unless it is optional or has a default. `skip_key` is a key that the
  // caller has already taken ("kind" of a tagged record).
  template <class S>
  bool read_members(Members m, S& out, std::string_view skip_key = {}) {
    constexpr auto fields = forms::record_fields<S>();
    constexpr size_t n = std::tuple_size_v<decltype(fields)>;
    uint32_t seen = 0;
    std::string_view key;
    Val v;
    while (m.next(key, v)) {
      if (!skip_key.empty() && key == skip_key) continue;
      bool ok = true;
      bool matched = false;
      size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& fd) {
              if (!matched && key == fd.key) {
                matched = true;
                if (seen & (1u << i))
                  ok = false;
                else {
                  seen |= 1u << i;
                  using F = std::decay_t<decltype(fd)>;
                  ok = read<typename F::form_type>(v, out.*(fd.member));
                }
              }
              ++i;
            };
            (void)one;
          (one(f), ...);
          },
          fields);
      if (!ok) return false;
    }
    bool complete = true;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            using F = std::decay_t<decltype(fd)>;
            using M = typename F::member_type;
            bool may_miss = forms::is_optional<M>::value || std::is_same_v<typename F::form_type, core::form::with_default>;
            if (!(seen & (1u << i)) && !may_miss) complete = false;
            ++i;
          };
          (void)one;
          (one(f), ...);
        },
        fields);
    static_assert(n <= 32);
    return complete;
  }

  // The fields of S from exactly as many array elements, in declaration order.
  template <class S>
  bool read_positional(size_t count, Elements e, S& out) {
    constexpr auto fields = forms::record_fields<S>();
    if (count != std::tuple_size_v<decltype(fields)>) return false;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            Val v;
            if (!ok || !e.next(v)) {
              ok = false;
              return;
            }
            using F = std::decay_t<decltype(fd)>;
            ok = read<typename F::form_type>(v, out.*(fd.member));
          };
          (void)one;
          (one(f), ...);
        },
        fields);
    return ok;
  }

  // --- records tagged by "kind" ---

  template <class... A>
  bool read_tagged(Val v, std::variant<A...>& out) {
    if (v.byte >= 0) return false;
    if (v.tok->type == Tok::object) {
      Members m(t_, v.index + 1);
      std::optional<size_t> tag;
      std::string_view key;
      Val kv;
      while (m.next(key, kv)) {
        if (key != "kind") continue;
        if (tag) return false;  // "kind" twice
        tag = variant_tag<A...>(kv);
        if (!tag) return false;
      }
      if (!tag) return false;
      return with_alternative<0, A...>(*tag, out, [&](auto& alt) {
        return read_members(Members(t_, v.index + 1), alt, "kind");
      });
    }
    if (v.tok->type == Tok::array) {
      Elements e(t_, v.index + 1);
      Val first;
      if (!e.next(first)) return false;
      auto tag = variant_tag<A...>(first);
      if (!tag) return false;
      size_t count = v.tok->a - 1;
      return with_alternative<0, A...>(*tag, out, [&](auto& alt) { return read_positional(count, e, alt); });
    }
    return false;
  }

  // A variant named by its tag or by its zero-based index.
  template <class... A>
  std::optional<size_t> variant_tag(Val v) {
    constexpr std::array<std::string_view, sizeof...(A)> tags = {A::tag...};
    uint64_t n = 0;
    if (read_unsigned(v, n)) return n < tags.size() ? std::optional<size_t>(n) : std::nullopt;
    auto s = text(v);
    if (!s) return std::nullopt;
    for (size_t i = 0; i < tags.size(); ++i)
      if (tags[i] == *s) return i;
    return std::nullopt;
  }

  template <size_t I, class... A, class F>
  bool with_alternative(size_t tag, std::variant<A...>& out, F&& f) {
    if constexpr (I < sizeof...(A)) {
      if (tag == I) return f(out.template emplace<I>());
      return with_alternative<I + 1, A...>(tag, out, std::forward<F>(f));
    } else {
      return false;
    }
  }

  // --- the recipient ---

  bool read_recipient(Val v, protocol::Recipient& out) {
    using Kind = protocol::Recipient::Kind;
    if (v.byte >= 0) return false;
    std::optional<size_t> kind;
    Val id{};
    if (v.tok->type == Tok::object) {
      Members m(t_, v.index + 1);
      std::string_view key;
      Val mv;
      bool have_id = false;
      while (m.next(key, mv)) {
        if (key == "kind") {
          if (kind) return false;
          kind = enum_position<Kind>(mv);
          if (!kind) return false;
        } else if (key == "id") {
          if (have_id) return false;
          have_id = true;
          id = mv;  // decoded once the kind is known
        }
      }
      if (!kind || !have_id) return false;
    } else if (v.tok->type == Tok::array) {
      if (v.tok->a != 2) return false;
      Elements e(t_, v.index + 1);
      Val kv;
      e.next(kv);
      e.next(id);
      uint64_t n = 0;
      if (read_unsigned(kv, n)) {
        if (n > 2) return false;
        kind = n;
      } else {
        kind = enum_position<Kind>(kv);
        if (!kind) return false;
      }
    } else {
      return false;
    }
    out = {};
    out.kind = static_cast<Kind>(*kind);
    if (out.kind == Kind::device) return read<core::form::by_type>(id, out.device);
    core::Uuid u{};
    if (!read<core::form::by_type>(id, u)) return false;
    out.id = u;
    return true;
  }

  // --- small forms ---

  bool is_null(Val v) const { return v.byte < 0 && v.tok->type == Tok::null; }

  bool read_unsigned(Val v, uint64_t& out) const {
    if (v.byte >= 0) {
      out = static_cast<uint64_t>(v.byte);
      return true;
    }
    if (v.tok->type != Tok::uint) return false;
    out = v.tok->b;
    return true;
  }

  std::optional<std::string_view> text(Val v) const {
    if (v.byte >= 0 || v.tok->type != Tok::string) return std::nullopt;
    return t_.str(*v.tok);
  }

  // A name, or an object whose only key is the name and whose value is null or {}.
  template <class E>
  std::optional<size_t> enum_position(Val v) const {
    std::string_view name;
    if (auto s = text(v)) {
      name = *s;
    } else if (v.byte < 0 && v.tok->type == Tok::object && v.tok->a == 1) {
      const Token& inner = t_.tokens[v.index + 2];
      bool empty_object = inner.type == Tok::object && inner.a == 0;
      if (inner.type != Tok::null && !empty_object) return std::nullopt;
      name = t_.str(t_.tokens[v.index + 1]);
    } else {
      return std::nullopt;
    }
    const auto& names = core::EnumInfo<E>::names;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  }

  // An array of integers 0 to 255: every such element lands in one byte run, so the array holds
  // that run alone (or nothing).
  const Token* byte_run(Val v, size_t& count) const {
    if (v.byte >= 0 || v.tok->type != Tok::array) return nullptr;
    count = v.tok->a;
    if (count == 0) return v.tok;
    const Token& run = t_.tokens[v.index + 1];
    if (run.type != Tok::bytes || run.b != count) return nullptr;
    return &run;
  }
  bool read_byte_list(Val v, std::vector<uint8_t>& out) const {
    size_t count = 0;
    const Token* run = byte_run(v, count);
    if (!run) return false;
    out.assign(count ? t_.run(*run) : nullptr, count ? t_.run(*run) + count : nullptr);
    return true;
  }
  bool read_byte_array(Val v, uint8_t* out, size_t n) const {
    size_t count = 0;
    const Token* run = byte_run(v, count);
    if (!run || count != n) return false;
    if (n) std::memcpy(out, t_.run(*run), n);
    return true;
  }

  bool read_byte_map(Val v, std::map<std::string, base::Bytes>& out) {
    if (v.byte >= 0 || v.tok->type != Tok::object) return false;
    out.clear();
    Members m(t_, v.index + 1);
    std::string_view key;
    Val mv;
    while (m.next(key, mv)) {
      base::Bytes value;
      if (!read_byte_list(mv, value)) return false;
      out.insert_or_assign(std::string(key), std::move(value));  // a repeated key keeps its last value
    }
    return true;
  }

 private:
  const Tape& t_;
};

// --- the command ---

template <size_t K>
bool read_kind_at(Reader& r, const Tape& t, core::CoreCommand& out) {
  using C = std::variant_alternative_t<K, core::CommandKind>;
  C c{};
  const Token& outer = t.tokens[0];
  constexpr size_t n = std::tuple_size_v<decltype(forms::record_fields<C>())>;
  bool ok = outer.type == Tok::object ? n == 0 || r.read_members(Members(t, 1), c)
                                      : r.read_positional(outer.a, Elements(t, 1), c);
  if (ok) out.kind.template emplace<K>(std::move(c));
  return ok;
}

using KindReader = bool (*)(Reader&, const Tape&, core::CoreCommand&);
template <size_t... I>
constexpr std::array<KindReader, sizeof...(I)> kind_readers(std::index_sequence<I...>) {
  return {&read_kind_at<I>...};
}
constexpr auto kKindReaders = kind_readers(std::make_index_sequence<core::kCommandKinds>{});

bool nil(const core::Uuid& id) {
  for (uint8_t b : id)
    if (b) return false;
  return true;
}

// The value checks made once the fields are read.
bool values_pass(const core::CoreCommand& command) {
  using namespace core::cmd;
  if (auto* c = command.get_if<DecidePairing>()) {
    if (nil(c->session_id)) return false;
    for (size_t i = 1; i < c->capabilities.size(); ++i)
      if (core::EnumInfo<protocol::Capability>::position(c->capabilities[i - 1]) >=
          core::EnumInfo<protocol::Capability>::position(c->capabilities[i]))
        return false;
    return true;
  }
  if (auto* c = command.get_if<CancelPairing>()) return !nil(c->session_id);
  if (auto* c = command.get_if<ListDirectMessages>())
    return !nil(c->query.conversation_id) && c->query.limit >= 1 && c->query.limit <= 200;
  if (auto* c = command.get_if<SendDirectMessage>())
    return !nil(c->draft.conversation_id) && !nil(c->draft.message_id) && !c->draft.body.empty() &&
           c->draft.body.size() <= 65536;
  if (auto* c = command.get_if<AcceptPairingInvite>())
    return !c->qr_token.empty() && c->qr_token.size() <= 3072 && pairing_wire::invite_from_text(c->qr_token).has_value();
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<core::Uuid> parse_uuid_text(std::string_view s) {
  if (s.size() == 45) {
    if (s.substr(0, 9) != "urn:uuid:") return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) return std::nullopt;
  core::Uuid out{};
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex(s[i]);
    if (v < 0) return std::nullopt;
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] << 4 | v);
    ++digit;
  }
  return out;
}

Decoded<core::CoreCommand> read_command(std::string_view payload) {
  Tape tape;
  if (!json::read_command_tape(payload, tape)) return base::unexpected(kInvalidRequest);
  Reader reader(tape);
  core::CoreCommand command;
  size_t index = tape.name < core::kUnusedCommandPosition ? tape.name : tape.name - 1u;
  if (!kKindReaders[index](reader, tape, command))
    return base::unexpected(kInvalidRequest);
  if (!values_pass(command)) return base::unexpected(kInvalidRequest);
  return command;
}

Decoded<core::CoreCommand> decode_command(uint8_t operation, std::string_view payload) {
  auto command = read_command(payload);
  if (!command) return command;
  auto carriers = command_operations(command.value().declaration_index());
  bool carried = false;
  for (size_t i = 0; i < carriers.size(); ++i) {
    if (carriers[i].operation != operation || carriers[i].empty_payload) continue;
    if (auto* d = command.value().get_if<core::cmd::DecidePairing>()) {
      bool confirm = d->decision == core::PairingDecision::confirm;
      if ((i == 0) != confirm) continue;
    }
    carried = true;
  }
  if (!carried) return base::unexpected(kInvalidRequest);
  return command;
}

Decoded<MirrorTicketRequest> decode_mirror_ticket_request(std::string_view payload) {
  Tape tape;
  if (!json::read_value_tape(payload, tape)) return base::unexpected(kInvalidRequest);
  Reader reader(tape);
  const Token& outer = tape.tokens[0];
  std::optional<core::Uuid> id;
  if (outer.type == Tok::object) {
    Members m(tape, 1);
    std::string_view key;
    Val v;
    while (m.next(key, v)) {
      if (key != "session_id") continue;
      core::Uuid u{};
      if (id || !reader.read<core::form::by_type>(v, u)) return base::unexpected(kInvalidRequest);
      id = u;
    }
  } else if (outer.type == Tok::array && outer.a == 1) {
    Elements e(tape, 1);
    Val v;
    e.next(v);
    core::Uuid u{};
    if (reader.read<core::form::by_type>(v, u)) id = u;
  }
  if (!id) return base::unexpected(kInvalidRequest);
  return MirrorTicketRequest{*id};
}

}  // namespace korvane::daemon
