/*
 * Seals and opens terminal messages as length-prefixed, encrypted records. A record is a four-byte
 * big-endian length, an eight-byte sequence number, then the encrypted frame with its tag. Each
 * direction derives its own key from the stream key and counts records from zero; the count also
 * forms the nonce, so both ends must handle records in order. The first record received also
 * settles which of several candidate stream keys is in use, and FirstRecordWait collects bytes for
 * that trial until a deadline.
 */
#include <korvane/coding_service/term_record.hpp>

#include <base/endian.hpp>
#include <crypto/crypto.hpp>

#include <array>
#include <limits>

namespace korvane::coding {
namespace {

// Each label goes into both the key derivation and the authenticated data, so changing one makes
// its records unreadable to a peer that still uses the old text.
constexpr std::string_view kToLaptop = "korvane/term/v1/to-laptop";
constexpr std::string_view kToPhone = "korvane/term/v1/to-phone";

// The first four bytes stay zero and the sequence fills the last eight, big-endian: sequence 1
// gives eleven zero bytes and then 1. A nonce is unique only as long as a sequence is never reused
// under the same key.
std::array<uint8_t, 12> term_nonce(uint64_t sequence) {
  std::array<uint8_t, 12> nonce{};
  base::put_be64(nonce.data() + 4, sequence);
  return nonce;
}

// Needs at least four bytes. The cast stops a negative char from sign-extending into the higher
// bits: 00 00 01 2C reads as 300.
uint32_t get_be32(const std::string& s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[i]);
  return v;
}

// The length check both openers make before anything is taken out of the buffer.
std::optional<TermOpenResult> check_length(const std::string& buffer) {
  if (buffer.size() < 4) return NeedMore{};
  const uint32_t length = get_be32(buffer);
  // The range is checked as soon as the length is readable, so a bad length fails at once instead
  // of waiting for bytes. A valid length of 300 needs 304 bytes in the buffer, as the prefix does
  // not count itself.
  if (length < kMinTermRecordLength || length > kMaxTermRecordLength) return TermRecordError::bad_length;
  if (buffer.size() < size_t{length} + 4) return NeedMore{};
  return std::nullopt;
}

// Opens a whole record (L included) where it lies and decodes its frame from there. The record's
// bytes are overwritten: by the plaintext, or by zeros when it does not authenticate.
TermOpenResult open_record(TermKeyState& state, std::span<uint8_t> record) {
  uint8_t* p = record.data();
  const uint64_t sequence = base::get_be64(p + 4);
  // Only the exact next number is accepted: at state 5, both 4 and 6 are refused before any
  // decryption. The maximum is refused because adding one would wrap to zero.
  if (sequence != state.sequence || sequence == std::numeric_limits<uint64_t>::max())
    return TermRecordError::out_of_sequence;
  const size_t sealed = record.size() - kTermHeaderSize;
  const auto nonce = term_nonce(sequence);
  const auto label = direction_label(state.direction);
  if (!crypto::aead_open_into(state.key.view(), nonce, base::as_bytes(label), base::ByteView(p + kTermHeaderSize, sealed),
                              record.subspan(kTermHeaderSize, sealed - kTermTagSize)))
    return TermRecordError::authentication_failed;
  const std::string_view frame(reinterpret_cast<const char*>(p + kTermHeaderSize), sealed - kTermTagSize);
  size_t used = 0;
  auto decoded = decode_wire_message(frame, used);
  auto* message = std::get_if<WireMessage>(&decoded);
  // The frame must fill the plaintext exactly, so trailing bytes are an error too. The sequence
  // advances only after this check, leaving the state unchanged on every failure.
  if (!message || used != frame.size()) return TermRecordError::bad_frame;
  state.sequence = sequence + 1;
  return std::move(*message);
}

std::span<uint8_t> writable(std::string& s, size_t n) { return {reinterpret_cast<uint8_t*>(s.data()), n}; }

// Call only after check_length has passed, since it relies on a whole record being present.
std::string take_record(std::string& buffer) {
  const size_t whole = size_t{get_be32(buffer)} + 4;
  std::string record = buffer.substr(0, whole);
  buffer.erase(0, whole);
  return record;
}

}  // namespace

std::string_view direction_label(TermDirection direction) {
  return direction == TermDirection::to_laptop ? kToLaptop : kToPhone;
}

std::string_view error_text(TermRecordError e) {
  switch (e) {
    case TermRecordError::bad_length: return "term record has an invalid length";
    case TermRecordError::out_of_sequence: return "term record is out of sequence";
    case TermRecordError::authentication_failed: return "term record failed authentication";
    case TermRecordError::bad_frame: return "term record does not hold one wire frame";
    case TermRecordError::too_late: return "first term record came too late";
  }
  // Reached only by a value outside the enumerators.
  return "term record error";
}

namespace term_record {

// Rejects a stream key of any other size. The label makes the two directions' keys differ, so both
// can start at sequence 0 without sharing a key and nonce pair.
std::optional<base::SecretBytes> derive_key(base::ByteView stream_key, TermDirection direction) {
  if (stream_key.size() != kStreamKeySize) return std::nullopt;
  auto key = crypto::hkdf({}, stream_key, base::as_bytes(direction_label(direction)), crypto::kAeadKeySize);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<TermKeyState> derive_state(base::ByteView stream_key, TermDirection direction) {
  auto key = derive_key(stream_key, direction);
  if (!key) return std::nullopt;
  return TermKeyState{std::move(*key), 0, direction};
}

std::optional<std::string> seal(TermKeyState& state, const WireMessage& message) {
  // The last number is never used, because the increment after it would wrap and repeat nonces.
  if (state.sequence == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  // The frame is encoded straight after the clear header and sealed where it lies, in room
  // taken once for the header, the frame's own header, the bytes and the tag.
  size_t bytes = 0;
  if (const auto* o = std::get_if<coding::Output>(&message)) bytes = o->bytes.size();
  if (const auto* s = std::get_if<coding::Snapshot>(&message)) bytes = s->bytes.size();
  std::string record;
  // The 64 is only spare room for the reservation; a larger frame still fits, at the cost of a
  // reallocation.
  record.reserve(kTermHeaderSize + 64 + bytes + kTermTagSize);
  record.assign(kTermHeaderSize, '\0');
  append_wire_message(record, message);
  const size_t frame = record.size() - kTermHeaderSize;
  if (frame > kMaxTermPlaintext) return std::nullopt;
  // Counts the sequence, frame and tag but not the prefix: a 100-byte frame gives 108 plus the tag
  // size.
  const uint32_t length = static_cast<uint32_t>(8 + frame + kTermTagSize);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<char>(length >> (8 * (3 - i)));
  auto* p = reinterpret_cast<uint8_t*>(record.data());
  base::put_be64(p + 4, state.sequence);
  record.resize(record.size() + kTermTagSize);
  // The resize may have moved the string's storage, so the pointer is taken again.
  p = reinterpret_cast<uint8_t*>(record.data());
  const auto nonce = term_nonce(state.sequence);
  if (!crypto::aead_seal_into(state.key.view(), nonce, base::as_bytes(direction_label(state.direction)),
                              base::ByteView(p + kTermHeaderSize, frame),
                              std::span<uint8_t>(p + kTermHeaderSize, frame + kTermTagSize)))
    return std::nullopt;
  // Advances only after a successful seal, so a failed call uses up no number.
  ++state.sequence;
  return record;
}

TermOpenResult open(TermKeyState& state, std::string& buffer) {
  if (auto early = check_length(buffer)) return std::move(*early);
  // One key: the record is opened where it lies in the buffer, then leaves it.
  const size_t whole = size_t{get_be32(buffer)} + 4;
  TermOpenResult result = open_record(state, writable(buffer, whole));
  // The record leaves the buffer whether or not it opened, and only after open_record has finished
  // working inside it.
  buffer.erase(0, whole);
  return result;
}

// Tries the keys in order and returns the index of the one that fits, with its state already moved
// on to sequence 1. Every failed attempt, whatever its cause, ends in the same
// authentication_failed once the keys run out.
std::variant<FirstRecord, NeedMore, TermRecordError> open_first(std::span<const base::ByteView> stream_keys,
                                                                std::string& buffer) {
  if (auto early = check_length(buffer)) {
    if (std::holds_alternative<NeedMore>(*early)) return NeedMore{};
    return std::get<TermRecordError>(*early);
  }
  const std::string record = take_record(buffer);
  for (size_t i = 0; i < stream_keys.size(); ++i) {
    auto state = derive_state(stream_keys[i], TermDirection::to_laptop);
    // A key of the wrong size is skipped and the remaining ones are still tried.
    if (!state) continue;
    // Each key tries its own copy: an attempt that fails leaves zeros where it opened.
    std::string attempt = record;
    auto opened = open_record(*state, writable(attempt, attempt.size()));
    if (auto* message = std::get_if<WireMessage>(&opened))
      return FirstRecord{i, std::move(*message), std::move(*state)};
    // The failed candidate's key is wiped as its state goes out of scope.
  }
  return TermRecordError::authentication_failed;
}

}  // namespace term_record

FirstRecordWait::FirstRecordWait(TimePoint start, std::vector<base::SecretBytes> stream_keys)
    : deadline_(start + kFirstRecordLimit), keys_(std::move(stream_keys)) {}

std::variant<term_record::FirstRecord, NeedMore, TermRecordError> FirstRecordWait::feed(base::ByteView bytes,
                                                                                        TimePoint now) {
  // The deadline is fixed at construction and incoming bytes do not extend it. Arriving exactly on
  // it is already too late.
  if (now >= deadline_) {
    keys_.clear();
    buffer_.clear();
    return TermRecordError::too_late;
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<base::ByteView> views;
  views.reserve(keys_.size());
  // The views point into keys_, so it must not be cleared until open_first has returned.
  for (const auto& k : keys_) views.push_back(k.view());
  auto result = term_record::open_first(views, buffer_);
  // Keys are kept only while more bytes are needed. After a match or an error, a later call has no
  // candidates left to try.
  if (!std::holds_alternative<NeedMore>(result)) keys_.clear();
  return result;
}

}  // namespace korvane::coding
