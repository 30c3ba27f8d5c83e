// Account requests and responses, the account status and the device records.
#include <korvane/peer_bodies/account.hpp>

#include "records.hpp"

namespace korvane::peer_bodies {

using cbor::Item;
using cbor::Writer;
using namespace detail;

// Turns account requests, account responses and the records inside them into CBOR maps and back. A
// tag entry, "op" or "result", says which alternative a map holds, and that alternative's own
// fields lie beside it in the same map. Writers look up the tag text by the variant's index and
// readers switch on the position found in the same table, so table order, variant order and case
// numbers have to agree. Administration requests and the records of the listings are handed on to
// admin.cpp.
std::string_view name(AccountRole v) { return kRoleNames[static_cast<size_t>(v)]; }
std::string_view name(DevicePlatform v) { return kPlatformNames[static_cast<size_t>(v)]; }
std::string_view name(AccountErrorCode v) { return kErrorNames[static_cast<size_t>(v)]; }

namespace {

// The position carries the meaning: write_request looks up the tag by request.value.index(), and
// read_request switches on it. A name put in before "admin" would move it from 4 to 5, into the
// ReportVersion case.
constexpr std::string_view kOps[] = {"sign_out", "status", "list_devices", "remove_device", "admin", "report_version"};
constexpr std::string_view kResults[] = {"status", "devices", "accounts", "audit", "versions", "done", "error"};
// Positions are the case numbers in read_status and the bit numbers in its mask of required
// fields.
constexpr std::string_view kStatusFields[] = {"linked", "email", "role", "devices", "account_id",
                                              "server_time_ms", "verified_for_ms", "members"};
constexpr std::string_view kMemberFields[] = {"peer", "platform", "verified_for_ms"};
constexpr std::string_view kDeviceFields[] = {"peer", "platform", "linked_at_ms", "this_device"};

// Null and undefined both count as no value, so an optional entry may be left out or sent as null
// with the same result.
bool absent(const Item& v) { return v.is_null() || v.is_undefined(); }

BodyResult<Member> read_member(const Item& item) {
  auto entries = BASE_TRY(map_entries(item, "struct Member"));
  Member m;
  auto seen = BASE_TRY(read_fields(entries, kMemberFields, [&](size_t i, const Item& v) -> BodyResult<void> {
    if (i == 0) m.peer = BASE_TRY(read_text(v));
    if (i == 1) m.platform = BASE_TRY(read_platform(v));
    if (i == 2) m.verified_for_ms = BASE_TRY(read_u64(v));
    return {};
  }));
  // The mask seen has one bit per position in kMemberFields. With only "peer" and "platform"
  // present it is binary 011 while all_of(3) asks for 111, so the member is refused.
  BASE_TRY(require(seen, kMemberFields, all_of(3)));
  return m;
}

BodyResult<DeviceEntry> read_device(const Item& item) {
  auto entries = BASE_TRY(map_entries(item, "struct DeviceEntry"));
  DeviceEntry d;
  auto seen = BASE_TRY(read_fields(entries, kDeviceFields, [&](size_t i, const Item& v) -> BodyResult<void> {
    if (i == 0) d.peer = BASE_TRY(read_text(v));
    if (i == 1) d.platform = BASE_TRY(read_platform(v));
    if (i == 2) d.linked_at_ms = BASE_TRY(read_u64(v));
    if (i == 3) d.this_device = BASE_TRY(read_bool(v));
    return {};
  }));
  BASE_TRY(require(seen, kDeviceFields, all_of(4)));
  return d;
}

// Adds one entry to a map the caller has opened. An empty list still writes its key and an array
// of length 0, so the caller's entry count holds. The element type picks the write_record
// overload.
template <class T>
void write_list(Writer& w, std::string_view key, const std::vector<T>& list) {
  w.text(key);
  w.array(list.size());
  for (const auto& e : list) write_record(w, e);
}

}  // namespace

namespace detail {

// The position of the text in kPlatformNames is cast to the enumerator, so the table must keep
// enumerator order; name() relies on the same order in the other direction.
BodyResult<DevicePlatform> read_platform(const Item& item) {
  return static_cast<DevicePlatform>(BASE_TRY(read_name(item, kPlatformNames)));
}
BodyResult<AccountRole> read_role(const Item& item) {
  return static_cast<AccountRole>(BASE_TRY(read_name(item, kRoleNames)));
}

// Takes entries rather than an item because a status has no map of its own: its fields share the
// map with the response tag, which the caller has already split off.
BodyResult<AccountStatus> read_status(const EntryList& entries) {
  AccountStatus s;
  auto seen = BASE_TRY(read_fields(entries, kStatusFields, [&](size_t i, const Item& v) -> BodyResult<void> {
    switch (i) {
      case 0: s.linked = BASE_TRY(read_bool(v)); break;
      // Null leaves the optional unset. Only email, role and account_id get this check; a null
      // under another key goes straight to its typed reader.
      case 1: if (!absent(v)) s.email = BASE_TRY(read_text(v)); break;
      case 2: if (!absent(v)) s.role = BASE_TRY(read_role(v)); break;
      case 3: s.devices = BASE_TRY(read_u32(v)); break;
      case 4: if (!absent(v)) s.account_id = BASE_TRY(read_text(v)); break;
      case 5: s.server_time_ms = BASE_TRY(read_u64(v)); break;
      case 6: s.verified_for_ms = BASE_TRY(read_u64(v)); break;
      case 7: s.members = BASE_TRY(read_list<Member>(v, read_member)); break;
    }
    return {};
  }));
  // Bits 0 and 3 are "linked" and "devices", so the mask is 1 + 8 = 9. Other fields keep their
  // initial values when left out, as they must, since the writer drops an unset account_id, zero
  // times and an empty member list.
  BASE_TRY(require(seen, kStatusFields, (1u << 0) | (1u << 3)));
  return s;
}

}  // namespace detail

void write_status_after_tag(Writer& w, std::string_view tag, std::string_view value, const AccountStatus& s) {
  // The count goes out ahead of the entries, so each condition here must match the one guarding
  // its entry below. The tag and four fixed entries, with an account_id, two members and both
  // times zero, give 1 + 4 + 1 + 0 + 0 + 1 = 7: the member list counts once, whatever its length.
  size_t entries = 1 + 4 + (s.account_id ? 1 : 0) + (s.server_time_ms ? 1 : 0) + (s.verified_for_ms ? 1 : 0) +
                   (s.members.empty() ? 0 : 1);
  w.map(entries);
  w.text(tag);
  w.text(value);
  w.text("linked");
  w.boolean(s.linked);
  w.text("email");
  // An unset email or role is written as null rather than left out, because both are among the
  // four fixed entries already counted.
  s.email ? w.text(*s.email) : w.null();
  w.text("role");
  s.role ? w.text(name(*s.role)) : w.null();
  w.text("devices");
  w.unsigned_integer(s.devices);
  if (s.account_id) {
    w.text("account_id");
    w.text(*s.account_id);
  }
  if (s.server_time_ms) {
    w.text("server_time_ms");
    w.unsigned_integer(s.server_time_ms);
  }
  if (s.verified_for_ms) {
    w.text("verified_for_ms");
    w.unsigned_integer(s.verified_for_ms);
  }
  if (!s.members.empty()) {
    w.text("members");
    w.array(s.members.size());
    for (const auto& m : s.members) {
      w.map(3);
      w.text("peer");
      w.text(m.peer);
      w.text("platform");
      w.text(name(m.platform));
      w.text("verified_for_ms");
      w.unsigned_integer(m.verified_for_ms);
    }
  }
}

BodyResult<AccountRequest> AccountCodec::read_request(base::ByteView body) {
  auto item = BASE_TRY(body_item(body, kMaxRequest));
  auto entries = BASE_TRY(map_entries(item, "internally tagged enum AccountRequest"));
  auto tagged = BASE_TRY(split_tagged(entries, "op", kOps, TagKind::text));
  AccountRequest r;
  // There is no default case because the variant is a position in kOps. The first three operations
  // carry no fields, so their cases leave tagged.rest alone.
  switch (tagged.variant) {
    case 0: r.value = AccountRequest::SignOut{}; break;
    case 1: r.value = AccountRequest::Status{}; break;
    case 2: r.value = AccountRequest::ListDevices{}; break;
    case 3: {
      AccountRequest::RemoveDevice v;
      BASE_TRY(one_field(tagged.rest, "peer", [&](const Item& i) -> BodyResult<void> {
        v.peer = BASE_TRY(read_text(i));
        return {};
      }));
      r.value = std::move(v);
      break;
    }
    case 4: r.value = BASE_TRY(read_admin(tagged.rest)); break;
    case 5: {
      AccountRequest::ReportVersion v;
      BASE_TRY(one_field(tagged.rest, "app_version", [&](const Item& i) -> BodyResult<void> {
        v.app_version = BASE_TRY(read_text(i));
        return {};
      }));
      r.value = std::move(v);
      break;
    }
  }
  return r;
}

base::Bytes AccountCodec::write_request(const AccountRequest& request) {
  base::Bytes out;
  Writer w(out);
  // An administration request has two tags in one map and its own entry count, so write_admin
  // writes the whole body, "op" included, and nothing may be written before it.
  if (const auto* admin = std::get_if<AdminRequest>(&request.value)) {
    write_admin(w, *admin);
    return out;
  }
  const auto* remove = std::get_if<AccountRequest::RemoveDevice>(&request.value);
  const auto* report = std::get_if<AccountRequest::ReportVersion>(&request.value);
  // Removing a device or reporting a version adds one field to the tag; the remaining operations
  // are the tag alone, a map of one entry.
  w.map(remove || report ? 2 : 1);
  w.text("op");
  w.text(kOps[request.value.index()]);
  if (remove) {
    w.text("peer");
    w.text(remove->peer);
  } else if (report) {
    w.text("app_version");
    w.text(report->app_version);
  }
  return out;
}

BodyResult<AccountResponse> AccountCodec::read_response(base::ByteView body) {
  auto item = BASE_TRY(body_item(body, kMaxResponse));
  auto entries = BASE_TRY(map_entries(item, "internally tagged enum AccountResponse"));
  auto tagged = BASE_TRY(split_tagged(entries, "result", kResults, TagKind::text));
  AccountResponse r;
  switch (tagged.variant) {
    case 0: r.value = BASE_TRY(read_status(tagged.rest)); break;
    case 1: {
      AccountResponse::Devices v;
      BASE_TRY(one_field(tagged.rest, "devices", [&](const Item& i) -> BodyResult<void> {
        v.devices = BASE_TRY(read_list<DeviceEntry>(i, read_device));
        return {};
      }));
      r.value = std::move(v);
      break;
    }
    case 2: {
      AccountResponse::Accounts v;
      BASE_TRY(one_field(tagged.rest, "accounts", [&](const Item& i) -> BodyResult<void> {
        v.accounts = BASE_TRY(read_list<AccountEntry>(i, read_account_entry));
        return {};
      }));
      r.value = std::move(v);
      break;
    }
    case 3: {
      AccountResponse::Audit v;
      BASE_TRY(one_field(tagged.rest, "entries", [&](const Item& i) -> BodyResult<void> {
        v.entries = BASE_TRY(read_list<AuditEntry>(i, read_audit_entry));
        return {};
      }));
      r.value = std::move(v);
      break;
    }
    case 4: {
      AccountResponse::Versions v;
      BASE_TRY(one_field(tagged.rest, "versions", [&](const Item& i) -> BodyResult<void> {
        v.versions = BASE_TRY(read_list<VersionCount>(i, read_version_count));
        return {};
      }));
      r.value = std::move(v);
      break;
    }
    case 5: r.value = AccountResponse::Done{}; break;
    case 6: {
      AccountResponse::Error v;
      BASE_TRY(one_field(tagged.rest, "error", [&](const Item& i) -> BodyResult<void> {
        // A code outside kErrorNames fails the whole response, unlike the sign-in response, which
        // keeps an unknown code as text.
        v.code = static_cast<AccountErrorCode>(BASE_TRY(read_name(i, kErrorNames)));
        return {};
      }));
      r.value = v;
      break;
    }
  }
  return r;
}

base::Bytes AccountCodec::write_response(const AccountResponse& response) {
  base::Bytes out;
  Writer w(out);
  std::string_view result = kResults[response.value.index()];
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Split off before the map is opened, because write_status_after_tag writes its own map
        // header with a count that depends on the status.
        if constexpr (std::is_same_v<T, AccountStatus>) {
          write_status_after_tag(w, "result", result, v);
          return;
        } else {
          // Done is the tag alone; the other alternatives handled here add exactly one entry, a
          // list or an error code.
          w.map(std::is_same_v<T, AccountResponse::Done> ? 1 : 2);
          w.text("result");
          w.text(result);
          if constexpr (std::is_same_v<T, AccountResponse::Devices>) {
            w.text("devices");
            w.array(v.devices.size());
            for (const auto& d : v.devices) {
              w.map(4);
              w.text("peer");
              w.text(d.peer);
              w.text("platform");
              w.text(name(d.platform));
              w.text("linked_at_ms");
              w.unsigned_integer(d.linked_at_ms);
              w.text("this_device");
              w.boolean(d.this_device);
            }
          } else if constexpr (std::is_same_v<T, AccountResponse::Accounts>) {
            write_list(w, "accounts", v.accounts);
          } else if constexpr (std::is_same_v<T, AccountResponse::Audit>) {
            write_list(w, "entries", v.entries);
          } else if constexpr (std::is_same_v<T, AccountResponse::Versions>) {
            write_list(w, "versions", v.versions);
          } else if constexpr (std::is_same_v<T, AccountResponse::Error>) {
            w.text("error");
            w.text(name(v.code));
          }
        }
      },
      response.value);
  return out;
}

}  // namespace korvane::peer_bodies
