#include <korvane/mirror/socket.hpp>

#include <base/text.hpp>

namespace korvane::mirror {
namespace ms = mirror_socket;

namespace {

base::Unexpected<SocketMessageError> malformed() { return base::unexpected(SocketMessageError::malformed); }

uint16_t get16(base::ByteView b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint64_t get64(base::ByteView b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Unicode white space (the White_Space property).
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view end_reason_text(MirrorEndReason reason) {
  static constexpr std::string_view texts[] = {
      "ended",
      "stopped",
      "the phone said no",
      "nobody answered on the phone",
      "the phone did not allow screen capture",
      "nobody answered on the phone",
      "the phone stopped sharing its screen",
      "the permission was turned off",
      "ended",
      "stopped",
      "the picture stopped",
      "the phone is gone",
      "the picture could not be shown",
      "ended",
      "the devices are not on the same network",
      "the phone locked",
      "the phone got too hot",
      "the picture could not be shown",
  };
  return reason <= ms::stop_reason::last ? texts[reason] : texts[0];
}

base::Result<std::string, SocketMessageError> checked_text(base::ByteView bytes, size_t max_bytes) {
  std::string_view text = base::as_text(bytes);
  if (text.size() > max_bytes) return malformed();
  base::Utf8Iterator it(text);
  while (auto cp = it.next()) {
    if (ms::is_control_char(*cp)) return malformed();
  }
  if (it.failed()) return malformed();
  return std::string(text);
}

base::Result<base::Bytes, SocketMessageError> encode_mirror_message(const MirrorWindowRequest& request) {
  if (auto* r = std::get_if<ms::TicketRequest>(&request)) return ms::encode_frame(ms::kind::ticket, r->ticket);
  if (auto* r = std::get_if<ms::InputRequest>(&request)) {
    auto record = input_wire::encode_record_bytes(r->record);
    if (!record) return malformed();
    return ms::encode_frame(ms::kind::input, *record);
  }
  if (auto* r = std::get_if<ms::SendFilesRequest>(&request)) {
    if (r->paths.empty() || r->paths.size() > ms::kMaxSendFiles) return malformed();
    size_t total = r->paths.size() - 1;
    for (const auto& path : r->paths) {
      if (!ms::send_path_allowed(path)) return malformed();
      total += path.size();
    }
    base::Bytes payload;
    payload.reserve(total);
    for (size_t i = 0; i < r->paths.size(); ++i) {
      if (i > 0) payload.push_back(0);
      payload.insert(payload.end(), r->paths[i].begin(), r->paths[i].end());
    }
    return ms::encode_frame(ms::kind::send_files, payload);
  }
  if (std::holds_alternative<ms::CloseRequest>(request)) return ms::encode_frame(ms::kind::close, {});
  const auto& accept = std::get<ms::AcceptFileRequest>(request);
  return ms::encode_frame(ms::kind::accept_file, accept.id);
}

base::Result<MirrorWindowEvent, SocketMessageError> decode_mirror_message(uint8_t kind, base::ByteView p) {
  switch (kind) {
    case ms::kind::screen_info: {
      if (p.size() < 5 || p[4] > 1) return malformed();
      std::string_view name = base::as_text(p.subspan(5));
      if (!base::utf8_valid(name)) return malformed();
      return MirrorWindowEvent(ms::ScreenInfo{std::string(name), get16(p, 0), get16(p, 2), p[4] == 1});
    }
    case ms::kind::video: {
      if (p.size() < 10 || p[0] > 1) return malformed();
      return MirrorWindowEvent(ms::Video{p[0] == 1, get64(p, 1), base::Bytes(p.begin() + 9, p.end())});
    }
    case ms::kind::state:
      if (p.size() != 1 || p[0] > 7) return malformed();
      return MirrorWindowEvent(ms::State{(p[0] & 1) != 0, (p[0] & 2) != 0, (p[0] & 4) != 0});
    case ms::kind::control_ended:
      if (!p.empty()) return malformed();
      return MirrorWindowEvent(ms::ControlEnded{});
    case ms::kind::ended:
      if (p.size() != 1) return malformed();
      return MirrorWindowEvent(ms::Ended{p[0] <= ms::stop_reason::last ? p[0] : uint8_t{0}});
    case ms::kind::send_files_result:
      if (p.size() != 2 || (p[0] != 1 && p[0] != 2)) return malformed();
      return MirrorWindowEvent(ms::SendFilesResult{p[0] == 2, p[0] == 1 ? p[1] : uint8_t{0}});
    case ms::kind::transfer: {
      if (p.size() < 17 || p[0] < 1 || p[0] > 4) return malformed();
      ms::Transfer t;
      std::copy(p.begin() + 1, p.begin() + 17, t.id.begin());
      base::ByteView rest = p.subspan(17);
      switch (p[0]) {
        case 1: {
          if (rest.size() < 8) return malformed();
          auto name = checked_text(rest.subspan(8), ms::kMaxFileNameBytes);
          if (!name) return base::unexpected(name.error());
          t.update = ms::TransferOffered{get64(rest, 0), std::move(*name)};
          break;
        }
        case 2:
          if (rest.size() != 16) return malformed();
          t.update = ms::TransferProgress{get64(rest, 0), get64(rest, 8)};
          break;
        case 3: {
          auto path = checked_text(rest, ms::kMaxPathBytes);
          if (!path) return base::unexpected(path.error());
          t.update = ms::TransferCompleted{std::move(*path)};
          break;
        }
        default:
          if (!rest.empty()) return malformed();
          t.update = ms::TransferDropped{};
      }
      return MirrorWindowEvent(std::move(t));
    }
    default: return malformed();
  }
}

std::optional<Ticket> parse_ticket_line(std::string_view line) {
  if (!base::utf8_valid(line)) return std::nullopt;
  // Trim Unicode white space from both ends, character by character.
  size_t start = 0;
  while (start < line.size()) {
    char32_t cp;
    size_t n = base::utf8_decode_lossy(line, start, cp);
    if (!is_space(cp)) break;
    start += n;
  }
  size_t end = line.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<uint8_t>(line[begin]) & 0xC0) == 0x80) --begin;
    char32_t cp;
    base::utf8_decode_lossy(line, begin, cp);
    if (!is_space(cp)) break;
    end = begin;
  }
  std::string_view hex = line.substr(start, end - start);
  if (hex.size() != 64) return std::nullopt;
  Ticket ticket;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ticket[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return ticket;
}

}  // namespace korvane::mirror
