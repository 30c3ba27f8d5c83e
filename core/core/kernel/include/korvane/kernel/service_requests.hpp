// The requests a service queues for the kernel beside the notices (kinds 0 to 5, copied to the
// routes of their kind): a pairing the pairing service committed, carried as the session id and
// the new trusted device's summary in the item's bytes.
#pragma once

#include <korvane/core/deps/kernel.hpp>
#include <korvane/protocol/raw_summary.hpp>

#include <base/text.hpp>

#include <optional>

namespace korvane::kernel {

inline constexpr uint8_t pairing_completed_kind = 0x80;

struct CompletedPairing {
  base::Uuid session{};
  shared::RawSummary device;
};

core::ServiceOutbound pairing_completed_request(const base::Uuid& session, const shared::RawSummary& device);
// None when the item is not such a request or its bytes do not read whole.
std::optional<CompletedPairing> read_pairing_completed(const core::ServiceOutbound& item);

}  // namespace korvane::kernel
