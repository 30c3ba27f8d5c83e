// The real components the kernel's adapters are built from, named without their headers: the
// store's and the runtime's storage types share names, so light headers only declare them.
#pragma once

namespace korvane::storage {
class StorageOwner;
}
namespace korvane::mls_service {
struct Device;
}
namespace korvane::mls_worker {
template <class State>
class Handle;
}
