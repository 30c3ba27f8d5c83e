// The administration family and the records of the listings.
#include "records.hpp"

namespace korvane::peer_bodies::detail {

using cbor::Writer;

namespace {

// Encodes and decodes administration requests, and the account, audit and version records that
// account responses list. A request is one flat map holding the outer tag "op", the inner tag
// "admin" and the fields of the chosen alternative. write_admin writes all of it, whereas
// read_admin is handed the entries left once "op" has been taken off. Records are handled one at a
// time, and the array around them is the business of the caller in account.cpp. Each reader here
// goes through variant_fields, so no field is optional.
constexpr std::string_view kAdminNames[] = {"list_accounts", "set_role",       "suspend",
                                            "resume",        "delete_account", "read_audit",
                                            "expire_device", "forget_removal", "versions"};
// The order fixes the case numbers in read_account_entry, and the spelling must match the keys in
// write_record; the two tables below are tied to their records in the same way.
constexpr std::string_view kAccountEntryFields[] = {"email", "role", "suspended", "devices", "created_at_ms"};
constexpr std::string_view kAuditFields[] = {"at_ms", "actor", "action", "target"};
constexpr std::string_view kVersionFields[] = {"platform", "app_version", "devices"};

// Reads the fields of one variant, every one of them required.
template <class F>
BodyResult<void> variant_fields(const EntryList& entries, Names fields, F&& read) {
  auto seen = BASE_TRY(read_fields(entries, fields, read));
  // The callback runs only for fields that are present, so a gap shows up only in the mask. For
  // "offset" and "limit" with just "offset" sent, seen is binary 01 while all_of(2) asks for 11,
  // and the request is refused.
  return require(seen, fields, all_of(fields.size()));
}

// Serves the alternatives whose single field is a text member named email. The callback ignores
// the index because with one field it can only be 0.
template <class T>
BodyResult<T> email_only(const EntryList& entries) {
  static constexpr std::string_view fields[] = {"email"};
  T v;
  BASE_TRY(variant_fields(entries, fields, [&](size_t, const Item& i) -> BodyResult<void> {
    v.email = BASE_TRY(read_text(i));
    return {};
  }));
  return v;
}

template <class T>
BodyResult<T> peer_only(const EntryList& entries) {
  static constexpr std::string_view fields[] = {"peer"};
  T v;
  BASE_TRY(variant_fields(entries, fields, [&](size_t, const Item& i) -> BodyResult<void> {
    v.peer = BASE_TRY(read_text(i));
    return {};
  }));
  return v;
}

}  // namespace

void write_admin(Writer& w, const AdminRequest& request) {
  // The map count must be known before the fields are written. Two tags plus offset and limit, or
  // plus email and role, make 4; the other alternatives have one field and make 3. A new
  // alternative with two fields has to be added to this test.
  bool four = std::holds_alternative<AdminRequest::ListAccounts>(request.value) ||
              std::holds_alternative<AdminRequest::SetRole>(request.value);
  w.map(four ? 4 : 3);
  w.text("op");
  w.text("admin");
  w.text("admin");
  // The tag comes from the alternative's index, so kAdminNames must keep the order of the variant,
  // and the case numbers in read_admin must follow it too.
  w.text(kAdminNames[request.value.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AdminRequest::ListAccounts>) {
          w.text("offset");
          w.unsigned_integer(v.offset);
          w.text("limit");
          w.unsigned_integer(v.limit);
        } else if constexpr (std::is_same_v<T, AdminRequest::SetRole>) {
          w.text("email");
          w.text(v.email);
          w.text("role");
          w.text(name(v.role));
        } else if constexpr (std::is_same_v<T, AdminRequest::ReadAudit>) {
          w.text("limit");
          w.unsigned_integer(v.limit);
        } else if constexpr (std::is_same_v<T, AdminRequest::Versions>) {
          w.text("days");
          w.unsigned_integer(v.days);
        } else if constexpr (std::is_same_v<T, AdminRequest::ExpireDevice> ||
                             std::is_same_v<T, AdminRequest::ForgetRemoval>) {
          w.text("peer");
          w.text(v.peer);
        } else {
          // Suspend, Resume and DeleteAccount end up here. A new alternative without an email
          // member fails to compile until it gets a branch of its own.
          w.text("email");
          w.text(v.email);
        }
      },
      request.value);
}

BodyResult<AdminRequest> read_admin(const EntryList& entries) {
  // This inner tag is accepted as text or as a byte string, while the "op" tag around it is read
  // as text only. write_admin writes both as text.
  auto tagged = BASE_TRY(split_tagged(entries, "admin", kAdminNames, TagKind::text_or_bytes));
  const EntryList& rest = tagged.rest;
  AdminRequest r;
  switch (tagged.variant) {
    case 0: {
      static constexpr std::string_view fields[] = {"offset", "limit"};
      AdminRequest::ListAccounts v;
      // Position 0 is "offset" and the only other position is "limit", so a third field would need
      // a real choice here instead of the two-way one.
      BASE_TRY(variant_fields(rest, fields, [&](size_t i, const Item& item) -> BodyResult<void> {
        (i == 0 ? v.offset : v.limit) = BASE_TRY(read_u32(item));
        return {};
      }));
      r.value = v;
      break;
    }
    case 1: {
      static constexpr std::string_view fields[] = {"email", "role"};
      AdminRequest::SetRole v;
      BASE_TRY(variant_fields(rest, fields, [&](size_t i, const Item& item) -> BodyResult<void> {
        if (i == 0) v.email = BASE_TRY(read_text(item));
        if (i == 1) v.role = BASE_TRY(read_role(item));
        return {};
      }));
      r.value = std::move(v);
      break;
    }
    case 2: r.value = BASE_TRY(email_only<AdminRequest::Suspend>(rest)); break;
    case 3: r.value = BASE_TRY(email_only<AdminRequest::Resume>(rest)); break;
    case 4: r.value = BASE_TRY(email_only<AdminRequest::DeleteAccount>(rest)); break;
    case 5: {
      static constexpr std::string_view fields[] = {"limit"};
      AdminRequest::ReadAudit v;
      BASE_TRY(variant_fields(rest, fields, [&](size_t, const Item& item) -> BodyResult<void> {
        v.limit = BASE_TRY(read_u32(item));
        return {};
      }));
      r.value = v;
      break;
    }
    case 6: r.value = BASE_TRY(peer_only<AdminRequest::ExpireDevice>(rest)); break;
    case 7: r.value = BASE_TRY(peer_only<AdminRequest::ForgetRemoval>(rest)); break;
    case 8: {
      static constexpr std::string_view fields[] = {"days"};
      AdminRequest::Versions v;
      BASE_TRY(variant_fields(rest, fields, [&](size_t, const Item& item) -> BodyResult<void> {
        v.days = BASE_TRY(read_u32(item));
        return {};
      }));
      r.value = v;
      break;
    }
  }
  return r;
}

// The 5 must equal the number of key and value pairs below; a wrong count would make a reader take
// the next record's bytes as part of this one, or the reverse.
void write_record(Writer& w, const AccountEntry& e) {
  w.map(5);
  w.text("email");
  w.text(e.email);
  w.text("role");
  w.text(name(e.role));
  w.text("suspended");
  w.boolean(e.suspended);
  w.text("devices");
  w.unsigned_integer(e.devices);
  w.text("created_at_ms");
  w.unsigned_integer(e.created_at_ms);
}

void write_record(Writer& w, const AuditEntry& e) {
  w.map(4);
  w.text("at_ms");
  w.unsigned_integer(e.at_ms);
  w.text("actor");
  w.text(e.actor);
  w.text("action");
  w.text(e.action);
  w.text("target");
  w.text(e.target);
}

void write_record(Writer& w, const VersionCount& e) {
  w.map(3);
  w.text("platform");
  w.text(name(e.platform));
  w.text("app_version");
  w.text(e.app_version);
  w.text("devices");
  w.unsigned_integer(e.devices);
}

BodyResult<AccountEntry> read_account_entry(const Item& item) {
  auto entries = BASE_TRY(map_entries(item, "struct AccountEntry"));
  AccountEntry e;
  // Although a record is not a variant, it uses the same helper to make all five fields required:
  // an entry without "suspended" is refused rather than read as not suspended.
  BASE_TRY(variant_fields(entries, kAccountEntryFields, [&](size_t i, const Item& v) -> BodyResult<void> {
    switch (i) {
      case 0: e.email = BASE_TRY(read_text(v)); break;
      case 1: e.role = BASE_TRY(read_role(v)); break;
      case 2: e.suspended = BASE_TRY(read_bool(v)); break;
      case 3: e.devices = BASE_TRY(read_u32(v)); break;
      case 4: e.created_at_ms = BASE_TRY(read_u64(v)); break;
    }
    return {};
  }));
  return e;
}

BodyResult<AuditEntry> read_audit_entry(const Item& item) {
  auto entries = BASE_TRY(map_entries(item, "struct AuditEntry"));
  AuditEntry e;
  BASE_TRY(variant_fields(entries, kAuditFields, [&](size_t i, const Item& v) -> BodyResult<void> {
    switch (i) {
      // Times are read as 64-bit values, whereas counts such as the devices of an account or
      // version go through read_u32.
      case 0: e.at_ms = BASE_TRY(read_u64(v)); break;
      case 1: e.actor = BASE_TRY(read_text(v)); break;
      case 2: e.action = BASE_TRY(read_text(v)); break;
      case 3: e.target = BASE_TRY(read_text(v)); break;
    }
    return {};
  }));
  return e;
}

BodyResult<VersionCount> read_version_count(const Item& item) {
  auto entries = BASE_TRY(map_entries(item, "struct VersionCount"));
  VersionCount e;
  BASE_TRY(variant_fields(entries, kVersionFields, [&](size_t i, const Item& v) -> BodyResult<void> {
    switch (i) {
      // The platform has to be one of the names in kPlatformNames, but app_version is taken as any
      // text.
      case 0: e.platform = BASE_TRY(read_platform(v)); break;
      case 1: e.app_version = BASE_TRY(read_text(v)); break;
      case 2: e.devices = BASE_TRY(read_u32(v)); break;
    }
    return {};
  }));
  return e;
}

}  // namespace korvane::peer_bodies::detail
