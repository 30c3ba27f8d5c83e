// Sealed records of a coding session's terminal stream (transport_quic::kTermProtocol). Each record carries
// exactly one coding wire frame (korvane/coding-tools/wire.hpp):
//
//   L (u32, bytes that follow: 8 + C + 16, from 24 to 262173) | sequence (u64) | ciphertext (C) | tag (16)
//
// all big-endian. The frame is sealed with ChaCha20-Poly1305 under the key of its direction, the
// nonce being four zero bytes and the sequence, the associated data the direction's label. Each
// direction's key is HKDF-SHA256 of the attachment's 32-byte stream key (empty salt, the label as
// info): the stream key, fresh for every attachment and handed over group-encrypted, alone binds
// a stream to its attachment, so no session or device id enters either.
//
// Sequences are strict: a sealer numbers its records 0, 1, 2 ... and an opener accepts only the
// next number, so a repeated, skipped or reordered record ends the stream.
#pragma once

#include <korvane/coding-tools/wire.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::coding {

inline constexpr size_t kStreamKeySize = 32;
inline constexpr size_t kTermHeaderSize = 12;  // L and the sequence
inline constexpr size_t kTermTagSize = 16;
inline constexpr uint32_t kMinTermRecordLength = 24;       // an empty plaintext
inline constexpr uint32_t kMaxTermRecordLength = 262173;   // the largest frame sealed
inline constexpr size_t kMaxTermPlaintext = 262149;        // 4 + the wire's largest length field
inline constexpr size_t kTermReadSize = 16384;             // one read of a stream
inline constexpr std::chrono::seconds kFirstRecordLimit{10};

// Direction 0 carries the viewing side's records to the hosting side, direction 1 the way back.
enum class TermDirection : uint8_t { to_laptop = 0, to_phone = 1 };

// "korvane/term/v1/to-laptop" or "korvane/term/v1/to-phone", without a terminator.
std::string_view direction_label(TermDirection direction);

// One direction of a stream: its key and the number of records sealed (or accepted) so far.
struct TermKeyState {
  base::SecretBytes key;  // 32 bytes, wiped when the state goes
  uint64_t sequence = 0;
  TermDirection direction = TermDirection::to_laptop;
};

enum class TermRecordError : uint8_t {
  bad_length,             // L below 24 or above 262173
  out_of_sequence,        // not the record the opener expects next
  authentication_failed,  // the tag does not verify under the direction's key and label
  bad_frame,              // the plaintext is not exactly one complete wire frame
  too_late,               // a stream's first record completed after its time limit
};
std::string_view error_text(TermRecordError e);

using TermOpenResult = std::variant<WireMessage, NeedMore, TermRecordError>;

namespace term_record {

// The direction's key: HKDF-SHA256, empty salt, the stream key as input, the label as info,
// 32 bytes. None unless the stream key has 32 bytes.
std::optional<base::SecretBytes> derive_key(base::ByteView stream_key, TermDirection direction);
// A fresh state of that direction (sequence 0).
std::optional<TermKeyState> derive_state(base::ByteView stream_key, TermDirection direction);

// The record of one message under the state's sequence, which then moves on by one. Nothing
// (and the sequence stays) when the encoded frame has 262150 bytes or more, or the sequence has
// reached its largest value (a number the opener could not move past).
std::optional<std::string> seal(TermKeyState& state, const WireMessage& message);

// Opens the record at the front of a stream's receive buffer. NeedMore until the whole record is
// there (the buffer untouched); a length outside 24 to 262173 is bad_length at once, with the
// buffer untouched. Otherwise the record leaves the buffer, whatever the outcome; only an opened
// record moves the state's sequence on.
TermOpenResult open(TermKeyState& state, std::string& buffer);

// The first record of an accepted stream, tried against the stream keys of the peer's pending
// attachments in order.
struct FirstRecord {
  size_t candidate = 0;     // index into the stream keys
  WireMessage message;
  TermKeyState opening;     // direction 0, the first record accepted
};
// NeedMore until a whole record is buffered (and bad_length for an impossible length, as for
// open). Then the record leaves the buffer and the first key under which it opens wins; with
// none it is authentication_failed (also for an opened plaintext that is no frame). The keys
// derived for the candidates that failed are wiped.
std::variant<FirstRecord, NeedMore, TermRecordError> open_first(std::span<const base::ByteView> stream_keys,
                                                                std::string& buffer);

}  // namespace term_record

// The hosting side's wait for the first record of a stream it accepted: bytes as they are read,
// each batch with the monotonic time it arrived. The whole record must be there within 10 seconds
// of the wait's start; a record completed later, an impossible length or a record that opens
// under none of the keys drops the stream.
class FirstRecordWait {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  FirstRecordWait(TimePoint start, std::vector<base::SecretBytes> stream_keys);

  TimePoint deadline() const { return deadline_; }
  // Still waiting (NeedMore), authenticated (what is left of the receive buffer stays in
  // buffer()), or dropped: bad_length, authentication_failed, or too_late once the deadline
  // has passed (the wait stays dropped; the caller's timer also ends it when no bytes come).
  std::variant<term_record::FirstRecord, NeedMore, TermRecordError> feed(base::ByteView bytes, TimePoint now);
  std::string& buffer() { return buffer_; }

 private:
  TimePoint deadline_;
  std::vector<base::SecretBytes> keys_;
  std::string buffer_;
};

}  // namespace korvane::coding
