// The bodies of "/korvane/account/1": account requests (with the administration family) and
// account responses, the account status and its records.
//
// Every body is a map tagged by a key of its own ("op" for requests, "result" for responses;
// administration requests add "admin" in the same map), written first and found by readers
// anywhere in the map. Fields follow in declaration order as text keys; integers and lengths
// take their shortest heads; maps and arrays have definite lengths. Readers also take
// indefinite-length maps, byte-string keys and byte-string texts of valid UTF-8, and pass over
// entries they do not know. Bodies given positionally (an array of fields, an integer key, an
// integer in place of a name) are refused as values of the wrong kind; no writer produces them.
// Writing cannot fail; reading answers the value or a BodyError.
#pragma once

#include <korvane/peer_bodies/error.hpp>

#include <base/bytes.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cbor {
class Writer;
class Item;
}  // namespace cbor

namespace korvane::peer_bodies {

enum class AccountRole : uint8_t { user, support, admin };
enum class DevicePlatform : uint8_t { android, linux, windows, other };
enum class AccountErrorCode : uint8_t { suspended, forbidden, not_signed_in, not_found, rate_limited, unavailable, removed };
std::string_view name(AccountRole v);
std::string_view name(DevicePlatform v);
std::string_view name(AccountErrorCode v);

struct Member {
  std::string peer;
  DevicePlatform platform = DevicePlatform::other;
  uint64_t verified_for_ms = 0;
  friend bool operator==(const Member&, const Member&) = default;
};

// The state of this device's account. 0 in server_time_ms and verified_for_ms means not given.
struct AccountStatus {
  bool linked = false;
  std::optional<std::string> email;
  std::optional<AccountRole> role;
  uint32_t devices = 0;
  std::optional<std::string> account_id;
  uint64_t server_time_ms = 0;
  uint64_t verified_for_ms = 0;
  std::vector<Member> members;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

struct DeviceEntry {
  std::string peer;
  DevicePlatform platform = DevicePlatform::other;
  uint64_t linked_at_ms = 0;
  bool this_device = false;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

struct AccountEntry {
  std::string email;
  AccountRole role = AccountRole::user;
  bool suspended = false;
  uint32_t devices = 0;
  uint64_t created_at_ms = 0;
  friend bool operator==(const AccountEntry&, const AccountEntry&) = default;
};

struct AuditEntry {
  uint64_t at_ms = 0;
  std::string actor;
  std::string action;
  std::string target;
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

struct VersionCount {
  DevicePlatform platform = DevicePlatform::other;
  std::string app_version;
  uint32_t devices = 0;
  friend bool operator==(const VersionCount&, const VersionCount&) = default;
};

// Variants of the tagged families are aggregates without member initializers (so that the
// enclosing variant can be default-built); build them with braces, as in ListAccounts{0, 50}.

// The administration family; its entries stand in the map of the account request whose "op" is
// "admin". The daemon never sends one; the codec carries the whole request set.
struct AdminRequest {
  struct ListAccounts {
    uint32_t offset;
    uint32_t limit;
    friend bool operator==(const ListAccounts&, const ListAccounts&) = default;
  };
  struct SetRole {
    std::string email;
    AccountRole role;
    friend bool operator==(const SetRole&, const SetRole&) = default;
  };
  struct Suspend {
    std::string email;
    friend bool operator==(const Suspend&, const Suspend&) = default;
  };
  struct Resume {
    std::string email;
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  struct DeleteAccount {
    std::string email;
    friend bool operator==(const DeleteAccount&, const DeleteAccount&) = default;
  };
  struct ReadAudit {
    uint32_t limit;
    friend bool operator==(const ReadAudit&, const ReadAudit&) = default;
  };
  struct ExpireDevice {
    std::string peer;
    friend bool operator==(const ExpireDevice&, const ExpireDevice&) = default;
  };
  struct ForgetRemoval {
    std::string peer;
    friend bool operator==(const ForgetRemoval&, const ForgetRemoval&) = default;
  };
  struct Versions {
    uint32_t days;
    friend bool operator==(const Versions&, const Versions&) = default;
  };
  std::variant<ListAccounts, SetRole, Suspend, Resume, DeleteAccount, ReadAudit, ExpireDevice, ForgetRemoval, Versions>
      value;
  friend bool operator==(const AdminRequest&, const AdminRequest&) = default;
};

struct AccountRequest {
  struct SignOut {
    friend bool operator==(const SignOut&, const SignOut&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct ListDevices {
    friend bool operator==(const ListDevices&, const ListDevices&) = default;
  };
  struct RemoveDevice {
    std::string peer;
    friend bool operator==(const RemoveDevice&, const RemoveDevice&) = default;
  };
  struct ReportVersion {
    std::string app_version;
    friend bool operator==(const ReportVersion&, const ReportVersion&) = default;
  };
  std::variant<SignOut, Status, ListDevices, RemoveDevice, AdminRequest, ReportVersion> value;
  friend bool operator==(const AccountRequest&, const AccountRequest&) = default;
};

struct AccountResponse {
  struct Devices {
    std::vector<DeviceEntry> devices;
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  struct Accounts {
    std::vector<AccountEntry> accounts;
    friend bool operator==(const Accounts&, const Accounts&) = default;
  };
  struct Audit {
    std::vector<AuditEntry> entries;
    friend bool operator==(const Audit&, const Audit&) = default;
  };
  struct Versions {
    std::vector<VersionCount> versions;
    friend bool operator==(const Versions&, const Versions&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Error {
    AccountErrorCode code;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<AccountStatus, Devices, Accounts, Audit, Versions, Done, Error> value;
  friend bool operator==(const AccountResponse&, const AccountResponse&) = default;
};

struct AccountCodec {
  static constexpr size_t kMaxRequest = 4096;
  static constexpr size_t kMaxResponse = 262144;
  // The body is cut at the limit, then its first data item is read.
  static BodyResult<AccountRequest> read_request(base::ByteView body);
  static BodyResult<AccountResponse> read_response(base::ByteView body);
  static base::Bytes write_request(const AccountRequest& request);
  static base::Bytes write_response(const AccountResponse& response);
};

// The account status after a tag entry that the caller names ("result": "status" in the account
// and the sign-in responses): the map header counting the tag and the entries present, the tag,
// then the entries.
void write_status_after_tag(cbor::Writer& w, std::string_view tag, std::string_view value, const AccountStatus& status);

}  // namespace korvane::peer_bodies
