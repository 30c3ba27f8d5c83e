// Two stores seeded as a paired couple before their cores start. The seeding unit sees the store
// and MLS headers, which share names with the core runtime's stand-in store types, so the test
// units that start cores reach it through this header only.
#pragma once

#include <korvane/protocol/types.hpp>

#include <base/random.hpp>

#include <string>
#include <vector>

namespace korvane::kernel::testing {

// Gives each store (keyed with the storage tests' secret) a device identity and its MLS state,
// and trusts the other device with message and clipboard grants both ways; the first store's
// device is the one that begins the direct conversation. The devices' ids come back in `ids`.
// Empty on success, else what failed.
std::string seed_pair(const std::string& first_dir, const std::string& second_dir,
                      protocol::DeviceId (&ids)[2]);
// The same with the first store keyed with `first_secret`, for a store that a program opens with
// the secret it keeps in the platform vault.
std::string seed_pair(const std::string& first_dir, const std::string& second_dir, protocol::DeviceId (&ids)[2],
                      const base::SecretBytes& first_secret);

// Gives each store a device identity and its MLS state, and the same signed-in network account
// whose current members are all these devices; no store trusts another. The devices' ids come
// back in `ids`. Empty on success, else what failed.
std::string seed_account(const std::vector<std::string>& dirs, std::vector<protocol::DeviceId>& ids);

}  // namespace korvane::kernel::testing
