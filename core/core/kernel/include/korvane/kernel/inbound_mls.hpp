// The inbound road's worker requests onto the real MLS worker.
#pragma once

#include <korvane/kernel/component_fwd.hpp>
#include <korvane/kernel/inbound.hpp>
#include <korvane/mls/error.hpp>

#include <memory>

namespace korvane::kernel {

// The failure kind (0 to 7) of a worker failure.
WorkerKind worker_kind(mls_worker::Failure failure);

std::shared_ptr<InboundWorker> mls_inbound_worker(mls_worker::Handle<mls_service::Device> handle);

}  // namespace korvane::kernel
