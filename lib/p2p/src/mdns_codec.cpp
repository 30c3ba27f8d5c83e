// DNS message reading and writing for multicast DNS.
#include <p2p/mdns.hpp>

#include <cctype>

namespace p2p::mdns {
namespace {

Error fail(P2pError kind, const char* what) { return Error(kind, what); }

// The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7f
// can have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Cursor over one message with big-endian reads. pos_ never passes the end of data_, and a read
// that does not fit returns an error. The whole message stays in view because compressed names
// point back into earlier parts of it.
class Reader {
 public:
  explicit Reader(base::ByteView data) : data_(data) {}

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  Result<uint8_t> u8() {
    if (pos_ + 1 > data_.size()) return base::unexpected(fail(P2pError::truncated, "dns message"));
    return data_[pos_++];
  }
  Result<uint16_t> u16() {
    if (pos_ + 2 > data_.size()) return base::unexpected(fail(P2pError::truncated, "dns message"));
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    auto hi = BASE_TRY(u16());
    auto lo = BASE_TRY(u16());
    return (static_cast<uint32_t>(hi) << 16) | lo;
  }
  Result<base::ByteView> bytes(size_t n) {
    // Since pos_ is at most the size, the subtraction cannot wrap, whereas pos_ + n might for a
    // huge n.
    if (n > data_.size() - pos_) return base::unexpected(fail(P2pError::truncated, "dns message"));
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // A name at the current position, following compression pointers. Every pointer must point
  // strictly before the label sequence that holds it, which rules out loops; the number of
  // jumps is bounded as well.
  Result<Name> name() {
    Name out;
    size_t wire = 1;  // the final zero byte
    size_t at = pos_;
    size_t resume = 0;
    bool jumped = false;
    int jumps = 0;
    // With a name starting at offset 40, a pointer may go to 39 or lower. After a jump to 12 the
    // next one must go below 12, so targets strictly fall.
    size_t floor = pos_;  // a pointer must target an offset below this
    for (;;) {
      if (at >= data_.size()) return base::unexpected(fail(P2pError::truncated, "dns name"));
      uint8_t len = data_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 2 > data_.size()) return base::unexpected(fail(P2pError::truncated, "dns name"));
        // The low six bits of the first byte and all of the second form the offset: c0 0c points
        // to 12.
        size_t target = (static_cast<size_t>(len & 0x3f) << 8) | data_[at + 1];
        if (target >= floor) return base::unexpected(fail(P2pError::bad_value, "dns name pointer"));
        if (++jumps > kMaxPointerJumps) return base::unexpected(fail(P2pError::bad_value, "dns name pointer"));
        // Reading resumes after the first pointer, since later ones lie in earlier parts of the
        // message.
        if (!jumped) resume = at + 2;
        jumped = true;
        at = target;
        floor = target;
        continue;
      }
      // The top bits 01 and 10 are neither a plain length nor a pointer. Past this test len is at
      // most 63.
      if ((len & 0xc0) != 0) return base::unexpected(fail(P2pError::bad_value, "dns label type"));
      if (len == 0) {
        pos_ = jumped ? resume : at + 1;
        return out;
      }
      if (at + 1 + len > data_.size()) return base::unexpected(fail(P2pError::truncated, "dns label"));
      // The size is counted as if the name were written out in full, so pointers cannot be used to
      // build an overlong name.
      wire += 1 + len;
      if (wire > kMaxNameWireSize) return base::unexpected(fail(P2pError::too_long, "dns name"));
      out.emplace_back(reinterpret_cast<const char*>(&data_[at + 1]), len);
      at += 1 + len;
    }
  }

 private:
  base::ByteView data_;
  size_t pos_ = 0;
};

Result<Question> read_question(Reader& r) {
  Question q;
  q.name = BASE_TRY(r.name());
  q.type = BASE_TRY(r.u16());
  // mDNS borrows the top bit of the class: 0x8001 means class 1 with a unicast response wanted. In
  // records the same bit is the cache-flush flag.
  auto klass = BASE_TRY(r.u16());
  q.unicast_response = (klass & 0x8000) != 0;
  q.klass = klass & 0x7fff;
  return q;
}

Result<Record> read_record(Reader& r) {
  Record rec;
  rec.name = BASE_TRY(r.name());
  rec.type = BASE_TRY(r.u16());
  auto klass = BASE_TRY(r.u16());
  rec.cache_flush = (klass & 0x8000) != 0;
  rec.klass = klass & 0x7fff;
  rec.ttl = BASE_TRY(r.u32());
  auto rdlength = BASE_TRY(r.u16());
  size_t start = r.pos();
  size_t end = start + rdlength;
  switch (rec.type) {
    case rr::ptr: {
      rec.ptr = BASE_TRY(r.name());
      // A compressed target advances the reader only past its pointer, so rdlength 2 with c0 0c
      // ends exactly at end. A name that stops short of the declared length or runs over it is
      // refused, which keeps the next record aligned.
      if (r.pos() != end) return base::unexpected(fail(P2pError::bad_value, "dns PTR length"));
      break;
    }
    case rr::a: {
      if (rdlength != 4) return base::unexpected(fail(P2pError::bad_value, "dns A length"));
      auto v = BASE_TRY(r.bytes(4));
      std::copy(v.begin(), v.end(), rec.a.begin());
      break;
    }
    case rr::txt: {
      auto v = BASE_TRY(r.bytes(rdlength));
      size_t i = 0;
      // Each string has a one-byte length in front: 03 "a=b" 00 gives "a=b" and an empty string
      // from 5 bytes. Empty data gives no strings.
      while (i < v.size()) {
        size_t n = v[i];
        if (i + 1 + n > v.size()) return base::unexpected(fail(P2pError::bad_value, "dns TXT string"));
        rec.txt.emplace_back(reinterpret_cast<const char*>(&v[i + 1]), n);
        i += 1 + n;
      }
      break;
    }
    default: {
      auto v = BASE_TRY(r.bytes(rdlength));
      rec.raw.assign(v.begin(), v.end());
      break;
    }
  }
  return rec;
}

void put16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(base::Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Names are written in full, without compression. All labels are checked before the first byte
// goes out, so a refused name leaves out unchanged. The labels "ab" and "local" take 3 + 6 + 1 =
// 10 bytes.
Result<void> put_name(base::Bytes& out, const Name& name) {
  size_t wire = 1;
  for (const auto& label : name) {
    // An empty label would be written as a zero byte, which readers take for the end of the name.
    if (label.empty() || label.size() > kMaxLabelSize)
      return base::unexpected(fail(P2pError::bad_value, "dns label length"));
    wire += 1 + label.size();
    if (wire > kMaxNameWireSize) return base::unexpected(fail(P2pError::too_long, "dns name"));
  }
  for (const auto& label : name) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return {};
}

// On failure a partly written record stays in out, so the caller has to drop the buffer, as
// encode_message does.
Result<void> put_record(base::Bytes& out, const Record& rec) {
  BASE_TRY(put_name(out, rec.name));
  put16(out, rec.type);
  put16(out, static_cast<uint16_t>((rec.klass & 0x7fff) | (rec.cache_flush ? 0x8000 : 0)));
  put32(out, rec.ttl);
  // The data length is known only once the data is written, so two bytes are held here and filled
  // in at the end. With length_at 20 and an A record, out grows to 26, and 26 - 20 - 2 = 4.
  size_t length_at = out.size();
  put16(out, 0);
  switch (rec.type) {
    case rr::ptr:
      BASE_TRY(put_name(out, rec.ptr));
      break;
    case rr::a:
      out.insert(out.end(), rec.a.begin(), rec.a.end());
      break;
    case rr::txt:
      for (const auto& s : rec.txt) {
        if (s.size() > 255) return base::unexpected(fail(P2pError::too_long, "dns TXT string"));
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      break;
    default:
      out.insert(out.end(), rec.raw.begin(), rec.raw.end());
      break;
  }
  size_t rdlength = out.size() - length_at - 2;
  if (rdlength > 0xffff) return base::unexpected(fail(P2pError::too_long, "dns record data"));
  out[length_at] = static_cast<uint8_t>(rdlength >> 8);
  out[length_at + 1] = static_cast<uint8_t>(rdlength);
  return {};
}

}  // namespace

// "a.b" and "a.b." both give two labels, since nothing is left after a final dot. "a..b" gives an
// empty label in the middle, which put_name later refuses. There is no escape for a dot inside a
// label.
Name name_from_text(std::string_view dotted) {
  Name out;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    out.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

// Meant for display: a label that itself contains a dot cannot be told from two labels afterwards.
std::string name_text(const Name& name) {
  std::string out;
  for (const auto& l : name) {
    if (!out.empty()) out += '.';
    out += l;
  }
  return out;
}

// DNS names compare without regard to case. Labels are matched one by one rather than as joined
// text, so a dot inside a label does not blur the borders.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (lower(a[i][j]) != lower(b[i][j])) return false;
  }
  return true;
}

// Sections are read in wire order and must use up the input exactly. An error in one record fails
// the whole message.
Result<Message> decode_message(base::ByteView bytes) {
  if (bytes.size() > kMaxMessageSize) return base::unexpected(fail(P2pError::too_long, "dns message"));
  Reader r(bytes);
  Message m;
  m.id = BASE_TRY(r.u16());
  m.flags = BASE_TRY(r.u16());
  auto qd = BASE_TRY(r.u16());
  auto an = BASE_TRY(r.u16());
  auto ns = BASE_TRY(r.u16());
  auto ar = BASE_TRY(r.u16());
  // Each question takes at least 5 bytes and each record 11: refuse counts the input cannot hold
  // before reserving anything.
  size_t least = 5u * qd + 11u * (static_cast<size_t>(an) + ns + ar);
  // The six header reads above took 12 bytes, so this subtraction cannot wrap. One question and
  // one answer need 5 + 11 = 16 more bytes, thus a message of at least 28.
  if (least > bytes.size() - 12) return base::unexpected(fail(P2pError::truncated, "dns section counts"));
  for (int i = 0; i < qd; ++i) {
    auto q = BASE_TRY(read_question(r));
    m.questions.push_back(std::move(q));
  }
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities},
                                std::pair{ar, &m.additionals}}) {
    for (int i = 0; i < count; ++i) {
      auto rec = BASE_TRY(read_record(r));
      section->push_back(std::move(rec));
    }
  }
  if (!r.at_end()) return base::unexpected(fail(P2pError::bad_value, "dns trailing bytes"));
  return m;
}

Result<base::Bytes> encode_message(const Message& m) {
  base::Bytes out;
  put16(out, m.id);
  put16(out, m.flags);
  // The order of this list is the order of the header counts, and the sections below must be
  // written in the same one.
  for (size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return base::unexpected(fail(P2pError::too_long, "dns section"));
    put16(out, static_cast<uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    BASE_TRY(put_name(out, q.name));
    put16(out, q.type);
    put16(out, static_cast<uint16_t>((q.klass & 0x7fff) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section) BASE_TRY(put_record(out, rec));
  // The same limit as in decode_message, so what is sent is never too long for our own reader.
  if (out.size() > kMaxMessageSize) return base::unexpected(fail(P2pError::too_long, "dns message"));
  return out;
}

}  // namespace p2p::mdns
