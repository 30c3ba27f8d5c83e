#include <korvane/mirror_socket/framing.hpp>

#include <base/text.hpp>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace korvane::mirror_socket {
namespace {

void put16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put64(base::Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put_text(base::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

base::Unexpected<SocketMessageError> malformed() { return base::unexpected(SocketMessageError::malformed); }

uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool length_ok(uint32_t length) { return length >= 1 && length <= kMaxFrameLength; }

// Reads exactly out.size() bytes.
base::Result<std::monostate, SocketIoError> read_exact(int fd, uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(SocketIoError{SocketIoError::Kind::os, errno});
    }
    if (n == 0) return base::unexpected(SocketIoError{SocketIoError::Kind::end_of_stream, 0});
    got += static_cast<size_t>(n);
  }
  return std::monostate{};
}

}  // namespace

std::string_view error_text(SocketMessageError e) {
  switch (e) {
    case SocketMessageError::length: return "mirror socket message has an impossible length";
    case SocketMessageError::malformed: return "mirror socket message is malformed";
  }
  return "mirror socket message is malformed";
}

std::string error_text(const SocketIoError& e) {
  switch (e.kind) {
    case SocketIoError::Kind::end_of_stream: return "failed to fill whole buffer";
    case SocketIoError::Kind::write_zero: return "failed to write whole buffer";
    case SocketIoError::Kind::length: return std::string(error_text(SocketMessageError::length));
    case SocketIoError::Kind::os: break;
  }
  return std::strerror(e.os_error);
}

bool is_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

namespace {
// Valid UTF-8 of at most max_bytes without control characters.
bool checked_text(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  base::Utf8Iterator it(text);
  while (auto cp = it.next()) {
    if (is_control_char(*cp)) return false;
  }
  return !it.failed();
}
}  // namespace

bool send_path_allowed(std::string_view path) {
  return !path.empty() && path.front() == '/' && checked_text(path, kMaxPathBytes);
}

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

base::Bytes encode_frame(uint8_t kind, base::ByteView payload) {
  base::Bytes out;
  out.reserve(payload.size() + 5);
  uint64_t length = uint64_t{payload.size()} + 1;
  uint32_t field = length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
  out.push_back(static_cast<uint8_t>(field >> 24));
  out.push_back(static_cast<uint8_t>(field >> 16));
  out.push_back(static_cast<uint8_t>(field >> 8));
  out.push_back(static_cast<uint8_t>(field));
  out.push_back(kind);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Bytes encode_to_window(const MirrorWindowEvent& event) {
  base::Bytes p;
  uint8_t k = static_cast<uint8_t>(event.index() + 1);
  if (auto* e = std::get_if<ScreenInfo>(&event)) {
    put16(p, e->width);
    put16(p, e->height);
    p.push_back(e->control ? 1 : 0);
    put_text(p, cut_utf8(e->label, kMaxLabelBytes));
  } else if (auto* e = std::get_if<Video>(&event)) {
    p.reserve(e->access_unit.size() + 9);
    p.push_back(e->key_frame ? 1 : 0);
    put64(p, e->timestamp);
    p.insert(p.end(), e->access_unit.begin(), e->access_unit.end());
  } else if (auto* e = std::get_if<State>(&event)) {
    p.push_back(static_cast<uint8_t>((e->locked ? 1 : 0) | (e->flag1 ? 2 : 0) | (e->flag2 ? 4 : 0)));
  } else if (auto* e = std::get_if<Ended>(&event)) {
    p.push_back(e->reason);
  } else if (auto* e = std::get_if<SendFilesResult>(&event)) {
    if (e->refused) {
      p = {2, 0};
    } else {
      p = {1, e->count};
    }
  } else if (auto* e = std::get_if<Transfer>(&event)) {
    p.push_back(static_cast<uint8_t>(e->update.index() + 1));
    p.insert(p.end(), e->id.begin(), e->id.end());
    if (auto* u = std::get_if<TransferOffered>(&e->update)) {
      put64(p, u->size);
      put_text(p, cut_utf8(u->file_name, kMaxFileNameBytes));
    } else if (auto* u = std::get_if<TransferProgress>(&e->update)) {
      put64(p, u->transferred);
      put64(p, u->total);
    } else if (auto* u = std::get_if<TransferCompleted>(&e->update)) {
      put_text(p, cut_utf8(u->path, kMaxPathBytes));
    }
  }
  return encode_frame(k, p);
}

base::Result<MirrorWindowRequest, SocketMessageError> decode_from_window(uint8_t k, base::ByteView payload) {
  switch (k) {
    case kind::ticket: {
      if (payload.size() != 32) return malformed();
      TicketRequest r;
      std::copy(payload.begin(), payload.end(), r.ticket.begin());
      return MirrorWindowRequest(r);
    }
    case kind::input: {
      if (payload.empty()) return malformed();
      auto record = input_wire::check_record(payload);
      // Only the eight record types a window produces are requests; unknown types are refused.
      if (!record || !record->has_value()) return malformed();
      return MirrorWindowRequest(InputRequest{std::move(**record)});
    }
    case kind::send_files: {
      std::string_view text = base::as_text(payload);
      if (!base::utf8_valid(text)) return malformed();
      SendFilesRequest r;
      size_t start = 0;
      while (true) {
        size_t nul = text.find('\0', start);
        std::string_view piece = text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
        if (r.paths.size() == kMaxSendFiles || !send_path_allowed(piece)) return malformed();
        r.paths.emplace_back(piece);
        if (nul == std::string_view::npos) break;
        start = nul + 1;
      }
      return MirrorWindowRequest(std::move(r));
    }
    case kind::close:
      if (!payload.empty()) return malformed();
      return MirrorWindowRequest(CloseRequest{});
    case kind::accept_file: {
      if (payload.size() != 16) return malformed();
      AcceptFileRequest r;
      std::copy(payload.begin(), payload.end(), r.id.begin());
      return MirrorWindowRequest(r);
    }
    default: return malformed();
  }
}

void FrameReader::feed(base::ByteView bytes) {
  // Drop what was consumed before growing the buffer, so a long-lived reader stays small.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 16)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<Frame>, SocketMessageError> FrameReader::next() {
  size_t available = buffer_.size() - pos_;
  if (available < 4) return std::optional<Frame>();
  uint32_t length = get32(buffer_.data() + pos_);
  if (!length_ok(length)) return base::unexpected(SocketMessageError::length);
  if (available - 4 < length) return std::optional<Frame>();
  const uint8_t* body = buffer_.data() + pos_ + 4;
  Frame frame{body[0], base::Bytes(body + 1, body + length)};
  pos_ += 4 + length;
  return std::optional<Frame>(std::move(frame));
}

base::Result<Frame, SocketIoError> read_frame(int fd) {
  uint8_t head[4];
  if (auto r = read_exact(fd, head, 4); !r) return base::unexpected(r.error());
  uint32_t length = get32(head);
  if (!length_ok(length)) return base::unexpected(SocketIoError{SocketIoError::Kind::length, EINVAL});
  Frame frame;
  if (auto r = read_exact(fd, &frame.kind, 1); !r) return base::unexpected(r.error());
  frame.payload.resize(length - 1);
  if (auto r = read_exact(fd, frame.payload.data(), length - 1); !r) return base::unexpected(r.error());
  return frame;
}

base::Result<std::monostate, SocketIoError> write_all(int fd, base::ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(SocketIoError{SocketIoError::Kind::os, errno});
    }
    if (n == 0) return base::unexpected(SocketIoError{SocketIoError::Kind::write_zero, 0});
    done += static_cast<size_t>(n);
  }
  return std::monostate{};
}

}  // namespace korvane::mirror_socket
