// Offering a file: the source's identity and chunk hashes, the stored offer, and the recipients.
// The recipients are chosen first (grant and direct conversation), their rows are written in one
// store request, and only then are the offers sent; if that write fails nothing is sent. A
// recipient whose first send fails is settled at once, so it is never served. An offer without an
// eligible recipient has no rows and is served to nobody.
//
// A recipient that holds the grant while its direct conversation is still being set up (a device
// paired a moment ago, or one that went away right after) is a recipient all the same: its row is
// written with the others, and the offer waits for it (WaitingOffers) until the conversation is
// established, then goes out. A recipient named in the request that does not hold the grant is an
// error; when the request names none (every paired device), devices without the grant are left
// out quietly.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/storage/error.hpp>
#include <korvane/storage/transfer.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::transfer {

inline constexpr uint64_t kOfferLifetimeMs = 604800000;
inline constexpr uint64_t kClipboardImageMaxBytes = 16777216;
inline constexpr size_t kTrustedListLimit = 4096;
// A clipboard image older than this when it arrives is dropped by its receiver.
inline constexpr uint64_t kClipboardOfferMaxAgeMs = 120000;
// The live offers a start puts back on the waiting list, at most.
inline constexpr uint64_t kRestoredOffers = 256;

// Whether an offer can go to a device: never (it lacks the outbound grant), later (granted, its
// direct conversation not established yet), or now.
enum class Eligibility : uint8_t { never, later, now };

class OfferPorts {
 public:
  virtual ~OfferPorts() = default;
  virtual storage::FailureResult<void> put_offer(const storage::StoredFileOffer& offer) = 0;
  virtual storage::FailureResult<void> add_recipients(const base::Uuid& id,
                                                      const std::vector<protocol::DeviceId>& devices) = 0;
  virtual storage::FailureResult<bool> settle_recipient(const base::Uuid& id, const protocol::DeviceId& device) = 0;
  // Paired devices, superseded ones left out, in the store's order.
  virtual storage::FailureResult<std::vector<protocol::DeviceId>> trusted_devices(size_t limit) = 0;
  // By the outbound send_file grant (clipboard for a clipboard image) and whether the peer's
  // direct conversation is established.
  virtual storage::FailureResult<Eligibility> eligibility(const protocol::DeviceId& peer, bool clipboard) = 0;
  virtual bool relayed(const protocol::DeviceId& peer) = 0;
  // Whether the peer reads the server clock as this device does (its offer then carries the
  // server time of a clipboard image).
  virtual bool round_peer(const protocol::DeviceId& peer) = 0;
  // Seals and sends the offer in the peer's direct conversation; true when it was sent.
  virtual bool send_offer(const protocol::DeviceId& peer, const protocol::FileOffer& offer) = 0;
  // Up to limit live offers with recipients still unsettled, oldest first.
  virtual storage::FailureResult<std::vector<storage::UnsettledOffer>> unsettled_offers(uint64_t now_ms,
                                                                                         uint64_t limit) = 0;
};

struct OfferRequest {
  std::string source_path;
  std::vector<protocol::DeviceId> recipients;  // empty: every paired device
  bool clipboard = false;
  base::Uuid transfer_id{};  // a fresh version-4 id drawn by the caller
  protocol::DeviceId self{};
  uint64_t now_ms = 0;
  std::optional<uint64_t> server_time_ms;  // for a clipboard image, when the server clock is known
};

struct OfferResult {
  std::optional<storage::StoredFileOffer> offer;  // present once stored
  std::vector<std::string> errors;                // core error codes to publish, in order
  std::vector<protocol::DeviceId> offered;        // recipients the offer reached
  std::vector<protocol::DeviceId> waiting;        // recipients it waits for (in `waiting`)
};

// Offers that wait for recipients whose direct conversation is still being set up. Each call of
// `deliver` (the service's tick) looks at every waiting recipient once: one whose conversation is
// now established is sent the offer, one that no longer holds the grant is settled (never
// served), and the rest wait on. An offer waits until its expiry, or until it is withdrawn or
// released (`drop`); a clipboard image only as long as its receiver would still admit it (120 s
// after it was offered), after which its recipients are settled.
//
// The list is kept in memory; what a restart would lose is found again in the store: `restore`
// puts every live offer back with the recipients that have not settled it, to be offered (again)
// once their conversations are established. The store does not say which of them were sent the
// offer already, so some are offered twice, which their receiving side takes as a repeat. For the
// same reason a restored clipboard image that is too old is dropped from the list, not settled:
// a recipient that holds it may still fetch it; and a restored offer whose send fails leaves its
// recipient unsettled, waiting to be sent it on a later call. An offer whose source is no longer
// the file offered (removed, replaced or written to) is not put back: its recipients are settled,
// so that it is released.
class WaitingOffers {
 public:
  void add(const protocol::FileOffer& offer, std::vector<protocol::DeviceId> peers);
  void drop(const base::Uuid& transfer_id);
  // Returns how many recipients it settled.
  size_t deliver(OfferPorts& ports, uint64_t now_ms);
  // The live offers from the store, as this device (`self`) offered them; a clipboard image gets
  // its time on the server clock back when `server_now_ms` is known. Returns how many recipients
  // it settled (of offers whose source changed); nothing when the store could not be asked.
  std::optional<size_t> restore(OfferPorts& ports, const protocol::DeviceId& self, uint64_t now_ms,
                                std::optional<uint64_t> server_now_ms);
  bool empty() const { return offers_.empty(); }

 private:
  struct Waiting {
    protocol::FileOffer offer;
    std::vector<protocol::DeviceId> peers;
    bool restored = false;  // put back from the store: its peers may have been sent it before
  };
  std::map<base::Uuid, Waiting> offers_;
};

// The offer as it goes to a recipient, from the offer as it is stored (without a server time).
protocol::FileOffer wire_offer(const storage::StoredFileOffer& stored, const protocol::DeviceId& self);

// Offers the file; recipients that are to be sent the offer later are added to `waiting`.
OfferResult offer_file(OfferPorts& ports, const OfferRequest& request, WaitingOffers& waiting);

}  // namespace korvane::transfer
