#include <korvane/input/wire.hpp>

#include <base/text.hpp>

namespace korvane::input_wire {
namespace {

void put16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
uint16_t get16(base::ByteView b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

base::Unexpected<InputWireError> invalid() { return base::unexpected(InputWireError::invalid_value); }
base::Unexpected<InputWireError> malformed() { return base::unexpected(InputWireError::malformed); }

}  // namespace

uint8_t record_type(const InputRecord& record) { return static_cast<uint8_t>(record.index() + 1); }

std::optional<size_t> fixed_payload_length(uint8_t type) {
  switch (type) {
    case 1: return 10;
    case 2: return 0;
    case 3: return 8;
    case 4: return 6;
    case 5: return 4;
    case 7: return 1;
    case 8: return 0;
    default: return std::nullopt;
  }
}

bool text_char_allowed(char32_t cp) {
  if (cp == U'\t' || cp == U'\n') return true;
  if (cp < 0x20) return false;
  return cp < 0x7F || cp > 0x9F;
}

bool text_allowed(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  base::Utf8Iterator it(text);
  while (auto cp = it.next()) {
    if (!text_char_allowed(*cp)) return false;
  }
  return !it.failed();
}

base::Result<EncodedRecord, InputWireError> encode_record(const InputRecord& record) {
  EncodedRecord out{record_type(record), {}};
  base::Bytes& p = out.payload;
  if (auto* r = std::get_if<Pointer>(&record)) {
    if (r->pointer_id > 9) return invalid();
    p.push_back(r->action);
    p.push_back(r->pointer_id);
    put16(p, r->x);
    put16(p, r->y);
    put16(p, r->picture_width);
    put16(p, r->picture_height);
  } else if (auto* r = std::get_if<Scroll>(&record)) {
    put16(p, r->x);
    put16(p, r->y);
    put16(p, static_cast<uint16_t>(r->horizontal));
    put16(p, static_cast<uint16_t>(r->vertical));
  } else if (auto* r = std::get_if<Pinch>(&record)) {
    put16(p, r->x);
    put16(p, r->y);
    put16(p, static_cast<uint16_t>(r->amount));
  } else if (auto* r = std::get_if<Key>(&record)) {
    p.push_back(r->released);
    put16(p, r->usage);
    p.push_back(r->modifiers);
  } else if (auto* r = std::get_if<Text>(&record)) {
    if (!text_allowed(r->text)) return invalid();
    p.assign(r->text.begin(), r->text.end());
  } else if (auto* r = std::get_if<PhoneButton>(&record)) {
    p.push_back(static_cast<uint8_t>(r->button + 1));
  }
  return out;
}

base::Result<base::Bytes, InputWireError> encode_record_bytes(const InputRecord& record) {
  auto encoded = encode_record(record);
  if (!encoded) return base::unexpected(encoded.error());
  base::Bytes out;
  out.reserve(encoded->payload.size() + 1);
  out.push_back(encoded->type);
  out.insert(out.end(), encoded->payload.begin(), encoded->payload.end());
  return out;
}

base::Result<std::optional<InputRecord>, InputWireError> parse_record(uint8_t type, base::ByteView p) {
  auto want = fixed_payload_length(type);
  if (want && p.size() != *want) return malformed();
  switch (type) {
    case 1: {
      Pointer r{p[0], p[1], get16(p, 2), get16(p, 4), get16(p, 6), get16(p, 8)};
      if (r.action > 3 || r.pointer_id > 9) return invalid();
      return std::optional<InputRecord>(r);
    }
    case 2: return std::optional<InputRecord>(Hold{});
    case 3:
      return std::optional<InputRecord>(Scroll{get16(p, 0), get16(p, 2), static_cast<int16_t>(get16(p, 4)),
                                               static_cast<int16_t>(get16(p, 6))});
    case 4:
      return std::optional<InputRecord>(Pinch{get16(p, 0), get16(p, 2), static_cast<int16_t>(get16(p, 4))});
    case 5: {
      Key r{p[0], get16(p, 1), p[3]};
      if (r.released > 1 || r.modifiers > 15) return invalid();
      return std::optional<InputRecord>(r);
    }
    case 6: {
      std::string_view text = base::as_text(p);
      if (!text_allowed(text)) return invalid();
      return std::optional<InputRecord>(Text{std::string(text)});
    }
    case 7:
      if (p[0] < 1 || p[0] > 10) return invalid();
      return std::optional<InputRecord>(PhoneButton{static_cast<uint8_t>(p[0] - 1)});
    case 8: return std::optional<InputRecord>(Reset{});
    default: return std::optional<InputRecord>();
  }
}

base::Result<std::optional<InputRecord>, InputWireError> check_record(base::ByteView bytes) {
  if (bytes.empty()) return malformed();
  uint8_t type = bytes[0];
  base::ByteView payload = bytes.subspan(1);
  if (type == kStatusType) return malformed();
  if (type >= 1 && type <= 8) {
    if (type == 6) {
      if (payload.empty() || payload.size() > kMaxTextBytes) return malformed();
    } else if (payload.size() != *fixed_payload_length(type)) {
      return malformed();
    }
  } else if (bytes.size() > kMaxTextBytes + 1) {
    return malformed();
  }
  return parse_record(type, payload);
}

}  // namespace korvane::input_wire
