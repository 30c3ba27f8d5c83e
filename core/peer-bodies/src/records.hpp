// Shared between the account, administration and sign-in bodies: enumeration names, the account
// status and the administration family, as readers of set-aside entries and writers into a map.
#pragma once

#include <korvane/peer_bodies/account.hpp>

#include "fields.hpp"

namespace korvane::peer_bodies::detail {

inline constexpr std::string_view kRoleNames[] = {"user", "support", "admin"};
inline constexpr std::string_view kPlatformNames[] = {"android", "linux", "windows", "other"};
inline constexpr std::string_view kErrorNames[] = {"suspended", "forbidden", "not_signed_in", "not_found",
                                                    "rate_limited", "unavailable", "removed"};

BodyResult<AccountStatus> read_status(const EntryList& entries);
BodyResult<DevicePlatform> read_platform(const Item& item);
BodyResult<AccountRole> read_role(const Item& item);

// A body of exactly one required field, read by `read`; other entries are passed over.
template <class F>
BodyResult<void> one_field(const EntryList& entries, std::string_view field, F&& read) {
  const std::string_view fields[] = {field};
  auto seen = BASE_TRY(read_fields(entries, fields, [&](size_t, const Item& v) { return read(v); }));
  return require(seen, fields, 1);
}

// The administration request's entries after "op" (the map header and "op" included).
void write_admin(cbor::Writer& w, const AdminRequest& request);
BodyResult<AdminRequest> read_admin(const EntryList& entries);

void write_record(cbor::Writer& w, const AccountEntry& e);
void write_record(cbor::Writer& w, const AuditEntry& e);
void write_record(cbor::Writer& w, const VersionCount& e);
BodyResult<AccountEntry> read_account_entry(const Item& item);
BodyResult<AuditEntry> read_audit_entry(const Item& item);
BodyResult<VersionCount> read_version_count(const Item& item);

// Reads every element of an array with `read`; the first failing element fails the list.
template <class T, class F>
BodyResult<std::vector<T>> read_list(const Item& item, F&& read) {
  if (!item.is(cbor::Major::array)) return base::unexpected(invalid_type(item, "a sequence"));
  std::vector<T> out;
  auto elements = item.elements();
  while (auto e = elements.next()) out.push_back(BASE_TRY(read(*e)));
  return out;
}

}  // namespace korvane::peer_bodies::detail
