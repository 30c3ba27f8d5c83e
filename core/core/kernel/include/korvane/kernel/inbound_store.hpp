// The inbound road's store requests onto the real storage thread's owner.
#pragma once

#include <korvane/kernel/component_fwd.hpp>
#include <korvane/kernel/inbound.hpp>

#include <memory>

namespace korvane::kernel {

std::shared_ptr<InboundStore> owner_inbound_store(storage::StorageOwner owner);

}  // namespace korvane::kernel
