/*
 * Describes worker failures as text and translates them to and from a one-byte reply, whose value
 * is the enumerator's own number. Both directions read the same table, so a failure needs a row
 * there to be sent, recognised or given its own text.
 */
#include <korvane/mls/error.hpp>

#include <array>

namespace korvane::mls_worker {
namespace {

struct Row {
  Failure failure;
  bool reply;  // travels as a reply byte
  std::string_view text;
};

constexpr std::array<Row, 10> kTable{{
    {Failure::TooLarge, true, "received item too large"},
    {Failure::Invalid, true, "invalid request"},
    {Failure::MlsFailed, true, "MLS operation failed"},
    {Failure::Storage, true, "storage request failed"},
    {Failure::State, true, "MLS state unavailable"},
    {Failure::Snapshot, true, "MLS state snapshot failed"},
    {Failure::Refused, true, "refused"},
    {Failure::Busy, false, "MLS worker busy"},
    {Failure::TimedOut, false, "MLS worker timed out"},
    {Failure::Unavailable, false, "MLS worker unavailable"},
}};

const Row* find(Failure f) {
  for (const auto& r : kTable)
    if (r.failure == f) return &r;
  return nullptr;
}

}  // namespace

std::string_view error_text(Failure f) {
  const Row* r = find(f);
  return r ? r->text : "unknown MLS worker failure";
}

std::optional<uint8_t> reply_byte(Failure f) {
  const Row* r = find(f);
  if (!r || !r->reply) return std::nullopt;
  return static_cast<uint8_t>(f);
}

// Only rows marked as replies can match: a byte equal to the number of Busy, TimedOut or
// Unavailable gives nullopt, just as an unknown byte does.
std::optional<Failure> from_reply_byte(uint8_t b) {
  for (const auto& r : kTable)
    if (r.reply && static_cast<uint8_t>(r.failure) == b) return r.failure;
  return std::nullopt;
}

bool is_client_failure(Failure f) {
  const Row* r = find(f);
  return r && !r->reply;
}

}  // namespace korvane::mls_worker
