// The sealed input stream: after the 16-byte session id that the viewer writes first, each
// direction carries sealed records back to back, the viewer's input records one way and the
// shown side's status records the other. A sealed record is a 12-byte clear header (version 1,
// type, sequence u64, length u16 = payload + 16; big-endian), the ChaCha20-Poly1305 ciphertext of
// the payload and its 16-byte tag; the header is the associated data and the nonce is the
// channel's salt in little-endian order followed by the sequence in big-endian order.
//
// Receivers check the header before they read the body, admit the record through the buckets
// before they open it, and open only sequences above the last one accepted. Every channel key
// wipes its key bytes when it is dropped.
#pragma once

#include <korvane/input/bucket.hpp>
#include <korvane/input/wire.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace korvane::input_wire {

inline constexpr size_t kSealedHeaderSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSessionKeySize = 32;
// The longest length field a receiver accepts, so the largest record it reads is 284 bytes.
inline constexpr uint16_t kMaxRecordLength = 272;

// The nonce of a live channel's packet: the salt's four bytes least significant first, then the
// sequence most significant first. Shared by every sealed live stream (input, video, feedback).
std::array<uint8_t, 12> live_nonce(uint32_t salt, uint64_t sequence);

// The sealing end of one sealed live channel (input, video frames, feedback): the first packet
// carries sequence 0.
struct SealingKey {
  base::SecretBytes key;  // 32 bytes
  uint32_t salt = 0;
  uint64_t next_sequence = 0;
  SealingKey(base::ByteView key_bytes, uint32_t salt_value) : key(key_bytes), salt(salt_value) {}
  // The next packet's sequence; none once the largest u64 is reached (it is never used).
  std::optional<uint64_t> take_sequence() {
    if (next_sequence == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    return next_sequence++;
  }
};

// The opening end of one sealed live channel: sequences must strictly rise.
struct OpeningKey {
  base::SecretBytes key;  // 32 bytes
  uint32_t salt = 0;
  bool accepted_any = false;
  uint64_t last_accepted = 0;
  OpeningKey(base::ByteView key_bytes, uint32_t salt_value) : key(key_bytes), salt(salt_value) {}
  bool replayed(uint64_t sequence) const { return accepted_any && sequence <= last_accepted; }
  // Called once a packet's tag checked out.
  void accept(uint64_t sequence) {
    accepted_any = true;
    last_accepted = sequence;
  }
};

struct RecordHeader {
  uint8_t type = 0;
  uint64_t sequence = 0;
  uint16_t length = 0;  // payload + 16
  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

// Seals one record. When the next sequence is the largest u64 it fails with sequence_exhausted
// and uses nothing up; otherwise the sequence is used up first, so a record that then fails
// (payload + 16 of 65536 or more: malformed) still consumes its number.
base::Result<base::Bytes, InputWireError> seal_record(SealingKey& key, uint8_t type, base::ByteView payload);

// Checks a received header: version 1 (else bad_version, checked first), then the length the
// type fixes: 1 needs 26; 2 and 8 need 16; 3 needs 24; 4 needs 22; 5 needs 20; 6 17 to 272; 7 and
// the status type 17; any other type 16 to 272. Otherwise malformed.
base::Result<RecordHeader, InputWireError> parse_header(std::span<const uint8_t, kSealedHeaderSize> bytes);

// Opens a record's body (the length-field bytes that followed the header): the body length must
// match (malformed), the sequence must be above the last accepted one (replayed), the tag must
// verify (not_authentic). Only an opened record moves the last accepted sequence.
base::Result<base::Bytes, InputWireError> open_record(OpeningKey& key, const RecordHeader& header,
                                                      base::ByteView body);

// The status record's one-byte payload: bit 0 locked, bit 1 typing, bit 2 the third flag.
struct InputStatus {
  bool locked = false;
  bool typing = false;
  bool third = false;
  friend bool operator==(const InputStatus&, const InputStatus&) = default;
};
uint8_t encode_status(const InputStatus& status);
// invalid_value for a payload other than one byte of at most 7.
base::Result<InputStatus, InputWireError> parse_status(base::ByteView payload);

// One record as read off a stream: its header and body, the body not yet opened.
struct SealedRecord {
  RecordHeader header;
  base::Bytes body;
};

// Why reading a record stopped: the stream ended inside it or failed (io), or its header was
// refused (wire, with the kind).
struct ReadFailure {
  bool io = false;
  InputWireError wire = InputWireError::malformed;
};

// Reads one record with read_exact (a callable that fills a span completely, answering false at
// the end of the stream or on an error): 12 header bytes, checked before anything else is read,
// then exactly the length they name into a zeroed buffer.
template <class ReadExact>
base::Result<SealedRecord, ReadFailure> read_record(ReadExact&& read_exact) {
  std::array<uint8_t, kSealedHeaderSize> head{};
  if (!read_exact(std::span<uint8_t>(head))) return base::unexpected(ReadFailure{true});
  auto header = parse_header(head);
  if (!header) return base::unexpected(ReadFailure{false, header.error()});
  SealedRecord record{*header, base::Bytes(header->length)};
  if (!read_exact(std::span<uint8_t>(record.body))) return base::unexpected(ReadFailure{true});
  return record;
}

}  // namespace korvane::input_wire

namespace korvane::input {

// The three buckets a receiver admits sealed records through. Costs in thousandths: 1000 per
// record from the records bucket, 1000 per byte of the whole sealed record (length + 12) from the
// bytes bucket, and for a text record 1000 per unit of its length field from the text bucket.
struct InputAdmission {
  TokenBucket records;
  TokenBucket bytes;
  TokenBucket text;

  // The shown side's buckets for input records: 250 records a second (1250 at once), 32 KiB a
  // second and 8 KiB of text a second, 5 s worth of each at once.
  static InputAdmission for_input_records();
  // The viewer's buckets for status records: 20 a second (100 at once), 32 KiB a second.
  static InputAdmission for_status_records();
};

// Charges the records, bytes and text buckets in that order; rate_limited at the first refusal
// (earlier charges stay). now_ms is monotonic (monotonic_ms).
base::Result<void, input_wire::InputWireError> admit_record(InputAdmission& admission, uint64_t now_ms,
                                                            const input_wire::RecordHeader& header);
// malformed for any type but the status type; otherwise charges the records and bytes buckets
// and refills the text bucket without charging it.
base::Result<void, input_wire::InputWireError> admit_status(InputAdmission& admission, uint64_t now_ms,
                                                            const input_wire::RecordHeader& header);

}  // namespace korvane::input
