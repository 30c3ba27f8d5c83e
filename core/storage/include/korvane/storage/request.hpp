// The requests the storage thread executes, one at a time, each with its own reply channel.
// Secret values (secret records, the MLS provider checkpoint) travel in SecretBytes, so every copy
// is wiped when released, also when the requester stopped waiting.
#pragma once

#include <korvane/storage/capability.hpp>
#include <korvane/storage/clipboard.hpp>
#include <korvane/storage/conversation.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/forget.hpp>
#include <korvane/storage/group.hpp>
#include <korvane/storage/key_package_refresh.hpp>
#include <korvane/storage/links.hpp>
#include <korvane/storage/network.hpp>
#include <korvane/storage/records.hpp>
#include <korvane/storage/outbox.hpp>
#include <korvane/storage/replay.hpp>
#include <korvane/storage/reply.hpp>
#include <korvane/storage/store.hpp>
#include <korvane/storage/transfer.hpp>
#include <korvane/storage/trust.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::storage {

// Defines the messages through which requesters reach the storage thread. Each operation is a
// struct that holds its inputs as fields and, apart from Wake, a ReplySender typed for its result.
// Related operations form a variant inside a one-field wrapper, and StorageRequest holds either
// such a wrapper or an operation that stands alone. dispatch receives the StorageRequest, runs the
// operation it finds inside on the EncryptedStore and answers through the reply carried with it.
// The position in a variant also serves as the request's number, so the order of the alternatives
// matters.
inline constexpr std::string_view kMlsCheckpointKey = "mls/provider-checkpoint/v1";
inline constexpr std::string_view kMlsMetadataKey = "mls/bootstrap-metadata/v1";
inline constexpr std::string_view kServerClockKey = "network/server-clock/v1";
// 64 MiB (64 * 1024 * 1024), 512 times the limit for the metadata.
inline constexpr size_t kMaxMlsCheckpoint = 67108864;
// 128 KiB (128 * 1024).
inline constexpr size_t kMaxMlsMetadata = 131072;

// The MLS worker's persisted state: the provider checkpoint (secret) and the bootstrap metadata.
// A load also gives the checkpoint deltas stored after the checkpoint, in version order.
struct MlsState {
  base::SecretBytes checkpoint;
  // Plain Bytes, unlike the checkpoint, so this buffer has no wiping on release; nothing secret
  // may be put in the metadata.
  base::Bytes metadata;
  // These belong on top of the checkpoint and only make sense in the given order. The vector is
  // empty by default, so a state built for InitMlsState or SaveMlsState needs just the first two
  // fields.
  std::vector<base::SecretBytes> deltas{};
};

namespace request {

// The optional keeps a key with no record apart from a record whose value is empty.
struct LoadRecord {
  std::string key;
  ReplySender<std::optional<base::Bytes>> reply;
};
// The requester chooses between this and LoadRecord. Secret material must be read through this
// one, because here the reply itself holds the value in a wiping buffer.
struct LoadSecretRecord {
  std::string key;
  ReplySender<std::optional<base::SecretBytes>> reply;
};
// Each pair is key first, value second. The vector, unlike a map, does not rule out the same key
// appearing twice, so the requester has to keep the keys distinct.
struct InsertRecords {
  std::vector<std::pair<std::string, base::Bytes>> records;
  ReplySender<void> reply;
};
struct InsertSecretRecord {
  std::string key;
  base::SecretBytes value;
  ReplySender<void> reply;
};
struct PutRecord {
  std::string key;
  base::Bytes value;
  ReplySender<void> reply;
};
// Stores the given pair when neither record exists (reply: nothing); otherwise replies the stored
// pair and writes nothing.
struct InitMlsState {
  MlsState state;
  // The empty optional is the first-run case: the state just sent is now the stored one. A value
  // means a state was there before, and the requester must drop its own and continue from the one
  // returned.
  ReplySender<std::optional<MlsState>> reply;
};
struct LoadMlsState {
  ReplySender<std::optional<MlsState>> reply;
};
// Replaces both records, which must already exist.
struct SaveMlsState {
  MlsState state;
  ReplySender<void> reply;
};
struct CheckIntegrity {
  ReplySender<void> reply;
};

struct ConsumeInvite {
  base::Uuid invite_id{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  // Taken by the requester when it builds the request, so time spent waiting for the storage
  // thread is not included. The same holds for the other requests that carry now_ms.
  int64_t now_ms = 0;
  ReplySender<void> reply;
};

// Members of the trust group.
struct PeerUnderstands {
  DeviceId device{};
  Capability capability = Capability::message;
  ReplySender<bool> reply;
};
struct CommitPairing {
  PairingOutcome outcome;
  ReplySender<bool> reply;  // true: the device was already trusted
};
// The MLS checkpoint, when given, is saved in the forget's transaction.
struct ForgetDevice {
  DeviceId device{};
  ReplySender<ForgetOutcome> reply;
  // Stands after the reply so that an initialiser can stop there and leave it empty. Sharing one
  // transaction means a failure cannot leave the device forgotten with the old checkpoint still
  // stored, or the reverse.
  std::optional<base::SecretBytes> mls_checkpoint;
};
struct GetDevice {
  DeviceId device{};
  ReplySender<std::optional<StoredTrustedDevice>> reply;
};
struct ListActiveDevices {
  // Set this explicitly; the default of 0 is an initial value, not a page size.
  int64_t limit = 0;
  ReplySender<std::vector<StoredTrustedDevice>> reply;
};
struct HasGrant {
  DeviceId device{};
  // A raw number, so the compiler does not check that it names a real direction. Left unset, the
  // question is asked for direction 0.
  uint8_t direction = 0;
  Capability capability = Capability::message;
  ReplySender<bool> reply;
};
struct ListDevices {
  int64_t limit = 0;
  // Opt-in: unless this is set, superseded devices are not asked for.
  bool include_superseded = false;
  ReplySender<DeviceList> reply;
};
// The reverse of HasGrant: that one starts from a device and answers yes or no, this one starts
// from a direction and a capability and answers with the devices.
struct GrantedConversationPeers {
  uint8_t direction = 0;
  Capability capability = Capability::message;
  ReplySender<std::vector<DeviceId>> reply;
};
struct CapabilityHolders {
  Capability capability = Capability::message;
  bool with_understanding = false;
  ReplySender<std::vector<CapabilityHolder>> reply;
};
struct ApplyKeyPackageRefresh {
  InboundKeyPackageRefresh refresh;
  int64_t now_ms = 0;
  ReplySender<RefreshOutcome> reply;
};
struct MarkRefreshDue {
  DeviceId device{};
  ReplySender<void> reply;
};
struct LoadRefreshState {
  DeviceId device{};
  ReplySender<KeyPackageRefreshState> reply;
};
struct MarkRefreshSent {
  DeviceId device{};
  // Unsigned, while now_ms in ApplyKeyPackageRefresh is signed. Converting a negative time would
  // give a huge one: -1 becomes 18446744073709551615.
  uint64_t sent_at_ms = 0;
  uint64_t expires_at_ms = 0;
  ReplySender<void> reply;
};
using TrustRequest =
    std::variant<PeerUnderstands, CommitPairing, ForgetDevice, GetDevice, ListActiveDevices, HasGrant, ListDevices,
                 ApplyKeyPackageRefresh, MarkRefreshDue, LoadRefreshState, MarkRefreshSent, GrantedConversationPeers,
                 CapabilityHolders>;

// Gives the whole group a single position in StorageRequest. A new trust request therefore changes
// the size of TrustRequest and leaves the numbering of the outer variant alone.
struct Trust {
  TrustRequest request;
};

// Members of the group group.
struct MergeGroupRecord {
  StoredGroup record;
  DeviceId watch_device{};
  // Leave this empty when there is no source. An all-zero DeviceId would still count as a value,
  // which is why watch_device, being no optional, must always be filled in.
  std::optional<DeviceId> source_device;
  uint64_t now_ms = 0;
  ReplySender<GroupMergeOutcome> reply;
};
struct MarkHistoryAsked {
  base::Uuid group_id{};
  DeviceId device{};
  uint64_t until_ms = 0;
  ReplySender<void> reply;
};
struct ApplyHistoryResponse {
  DeviceId responder{};
  GroupHistoryResponse response;
  uint64_t now_ms = 0;
  ReplySender<GroupHistoryOutcome> reply;
};
// Sends one member instead of a whole record, as MergeGroupRecord does. The requester need not
// load the group first, so no other request can run between its reading and its writing.
struct AddMemberIfAbsent {
  base::Uuid group_id{};
  DeviceId device{};
  uint64_t updated_at_ms = 0;
  DeviceId updated_by{};
  ReplySender<bool> reply;
};
struct LoadGroup {
  base::Uuid group_id{};
  ReplySender<std::optional<StoredGroup>> reply;
};
struct ListGroups {
  ReplySender<std::vector<StoredGroup>> reply;
};
struct StoreGroupMessage {
  StoredGroupMessage message;
  ReplySender<GroupMessageOutcome> reply;
};
struct ListMessagesBefore {
  base::Uuid group_id{};
  // A time, not an offset, marks where the page starts, so messages that arrive between two
  // requests do not shift the next page. To go further back, pass the time of the oldest message
  // already held.
  uint64_t before_ms = 0;
  uint64_t limit = 0;
  ReplySender<std::vector<StoredGroupMessage>> reply;
};
using GroupRequest = std::variant<MergeGroupRecord, MarkHistoryAsked, ApplyHistoryResponse, AddMemberIfAbsent,
                                  LoadGroup, ListGroups, StoreGroupMessage, ListMessagesBefore>;

struct Group {
  GroupRequest request;
};

// Members of the transfer group.
struct PutOffer {
  StoredFileOffer offer;
  ReplySender<void> reply;
};
struct GetOffer {
  base::Uuid transfer_id{};
  ReplySender<std::optional<StoredFileOffer>> reply;
};
struct WithdrawOffer {
  base::Uuid transfer_id{};
  ReplySender<bool> reply;
};
// StoredFileOffer has no field for recipients, so they arrive through this request. Until a device
// is listed, MayServeOffer answers false for it even though the offer exists.
struct AddOfferRecipients {
  base::Uuid transfer_id{};
  std::vector<DeviceId> devices;
  ReplySender<void> reply;
};
// Once settled, a device may no longer be served the offer. When the last recipient settles, the
// offer counts as finished and ListFinishedOffers can release it.
struct SettleRecipient {
  base::Uuid transfer_id{};
  DeviceId device{};
  ReplySender<bool> reply;
};
// Carries the time so that a withdrawn or expired offer is never served.
struct MayServeOffer {
  base::Uuid transfer_id{};
  DeviceId device{};
  // With an offer that expires at 5000, a request carrying 6000 is answered false, even for a
  // listed recipient that has not settled.
  uint64_t now_ms = 0;
  ReplySender<bool> reply;
};
// More than a listing: the offers returned have been deleted, so the requester must act on the
// reply, as asking again will not bring them back. The limit bounds one batch: 25 finished offers
// with a limit of 10 take three requests, giving 10, 10 and 5.
struct ListFinishedOffers {
  uint64_t now_ms = 0;
  uint64_t limit = 0;
  ReplySender<std::vector<ReleasedOffer>> reply;
};
// Continue from the receipt in the reply, not from the one sent. If the transfer already had a
// receipt, the stored one comes back with its own paths, state and verified_bytes.
struct CreateReceipt {
  StoredFileReceipt receipt;
  ReplySender<StoredFileReceipt> reply;
};
struct GetReceipt {
  base::Uuid transfer_id{};
  ReplySender<std::optional<StoredFileReceipt>> reply;
};
// Send this only after the chunk has been verified and written to disk. The recorded chunks are
// what a restarted daemon resumes from, and a receipt with every chunk recorded is no longer
// expired.
struct RecordChunk {
  base::Uuid transfer_id{};
  uint32_t chunk_index = 0;
  uint64_t bytes = 0;
  uint64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct ListReceivedChunks {
  base::Uuid transfer_id{};
  ReplySender<std::vector<uint32_t>> reply;
};
struct SetReceiptState {
  base::Uuid transfer_id{};
  // The target state; Active is only the initial value. Since only an active receipt can be
  // changed, the step to Complete, Cancelled or Failed is final.
  FileReceiptState state = FileReceiptState::Active;
  uint64_t at_ms = 0;
  ReplySender<bool> reply;
  std::optional<std::string> final_path;  // stored with the state when given
};
struct DeleteReceipt {
  base::Uuid transfer_id{};
  ReplySender<std::optional<std::string>> reply;
};
// Tests the state and deletes in one request, so the state cannot change in between. With keep set
// to Complete, an active, cancelled or failed receipt is deleted and a completed one stays.
struct DeleteReceiptUnlessState {
  base::Uuid transfer_id{};
  FileReceiptState keep = FileReceiptState::Active;
  ReplySender<bool> reply;
};
// The flag selects one of two lists, and a completed receipt is in neither of them.
struct ListReceiptsInState {
  uint64_t limit = 0;
  ReplySender<std::vector<StoredFileReceipt>> reply;
  bool ended = false;  // the cancelled and failed ones (latest changed first) instead of the active ones
};
// The reply mixes two cases, told apart by the deleted flag: true means a finished receipt is gone
// after 604800000 ms (7 * 24 * 60 * 60 * 1000) without a change, false means an active one was
// failed now and is still stored. In both cases the requester has the partial file left to remove.
struct ExpireReceipts {
  uint64_t now_ms = 0;
  ReplySender<std::vector<ExpiredReceipt>> reply;
};
// Covers active receipts only, so ask for the paths before ending the receipts; afterwards they
// are no longer listed.
struct ListPartialPathsFrom {
  DeviceId origin{};
  ReplySender<std::vector<std::string>> reply;
};
struct ListRecentReceipts {
  uint64_t limit = 0;
  ReplySender<std::vector<StoredFileReceipt>> reply;
};
// An offer with three recipients of which one has settled comes back with the other two. The time
// is needed because expired offers are left out.
struct ListUnsettledOffers {
  uint64_t now_ms = 0;
  uint64_t limit = 0;
  ReplySender<std::vector<UnsettledOffer>> reply;
};
using TransferRequest =
    std::variant<PutOffer, GetOffer, WithdrawOffer, AddOfferRecipients, SettleRecipient, MayServeOffer,
                 ListFinishedOffers, CreateReceipt, GetReceipt, RecordChunk, ListReceivedChunks, SetReceiptState,
                 DeleteReceipt, DeleteReceiptUnlessState, ListReceiptsInState, ExpireReceipts, ListPartialPathsFrom,
                 ListRecentReceipts, ListUnsettledOffers>;

struct Transfer {
  TransferRequest request;
};

// Members of the device-links group; the first four carry one action each.
struct SpeakerLinkPut {
  DeviceId device{};
  std::string bt_address;
  uint64_t created_at_ms = 0;
  ReplySender<void> reply;
};
struct SpeakerLinkGet {
  DeviceId device{};
  ReplySender<std::optional<std::string>> reply;
};
struct SpeakerLinkDelete {
  DeviceId device{};
  ReplySender<std::optional<std::string>> reply;  // the address that was removed
};
// Adds a third level of nesting: a SpeakerLinkPut travels inside a SpeakerLink, inside a
// DeviceLinks, inside the StorageRequest.
struct SpeakerLink {
  std::variant<SpeakerLinkPut, SpeakerLinkGet, SpeakerLinkDelete> action;
};
struct HotspotLinkPut {
  StoredHotspotLink link;
  ReplySender<void> reply;
};
struct HotspotLinkList {
  ReplySender<std::vector<StoredHotspotLink>> reply;
};
struct HotspotLinkDelete {
  DeviceId device{};
  ReplySender<bool> reply;
};
struct HotspotLinks {
  std::variant<HotspotLinkPut, HotspotLinkList, HotspotLinkDelete> action;
};
struct KeyPut {
  StoredEnrolledKey key;
  ReplySender<void> reply;
};
struct KeyList {
  ReplySender<std::vector<StoredEnrolledKey>> reply;
};
struct KeyDelete {
  DeviceId device{};
  ReplySender<bool> reply;
};
using KeyAction = std::variant<KeyPut, KeyList, KeyDelete>;
// Uses the same actions as CodingKeys, so the wrapper type alone tells which set of keys is meant.
// Code that handles a KeyAction must be told which wrapper it came from.
struct UnlockKeys {
  KeyAction action;
};
struct CodingKeys {
  KeyAction action;
};
// Replies the exceptions: a service missing from the list is enabled, and an empty list means that
// none is disabled.
struct ListDisabledServices {
  ReplySender<std::vector<ServiceKind>> reply;
};
struct SetServiceEnabled {
  ServiceKind kind = ServiceKind::Messaging;
  bool enabled = true;
  ReplySender<void> reply;
};
using DeviceLinksRequest =
    std::variant<SpeakerLink, HotspotLinks, UnlockKeys, CodingKeys, ListDisabledServices, SetServiceEnabled>;

struct DeviceLinks {
  DeviceLinksRequest request;
};

// The direct-conversation requests.
struct BeginDirectSetup {
  DirectSetupBegin setup;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct AcceptDirectSetup {
  DirectSetupAccept accept;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct CompleteDirectSetup {
  DirectSetupCompletion completion;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct GetDirectConversation {
  base::Uuid conversation_id{};
  ReplySender<std::optional<StoredDirectConversation>> reply;
};
struct FindDirectConversation {
  DeviceId peer{};
  ReplySender<std::optional<StoredDirectConversation>> reply;
};
struct CloseDirectConversation {
  base::Uuid conversation_id{};
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct ListDirectConversations {
  uint64_t limit = 0;
  ReplySender<std::vector<StoredDirectConversation>> reply;
};

// Members of the direct-messages group.
struct ListMessages {
  base::Uuid conversation_id{};
  uint64_t limit = 0;
  ReplySender<std::vector<StoredDirectMessage>> reply;
};
struct GetMessage {
  base::Uuid message_id{};
  ReplySender<std::optional<StoredDirectMessage>> reply;
};
// Searches by the id of the acknowledgement, not of the message it confirms; for the message's own
// id use GetMessage.
struct FindMessageByAck {
  base::Uuid ack_message_id{};
  ReplySender<std::optional<StoredDirectMessage>> reply;
};
struct StoreOutboundMessage {
  OutboundDirectMessage message;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct StoreInboundMessage {
  InboundDirectMessage message;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct ApplyDeliveryAck {
  DirectDeliveryAck ack;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
using DirectMessagesRequest = std::variant<ListMessages, GetMessage, FindMessageByAck, StoreOutboundMessage,
                                           StoreInboundMessage, ApplyDeliveryAck>;

struct DirectMessages {
  DirectMessagesRequest request;
};

// Members of the capability group.
struct GetCapabilityUpdate {
  base::Uuid update_id{};
  ReplySender<std::optional<StoredCapabilityUpdate>> reply;
};
struct LoadCapabilityState {
  DeviceId device{};
  ReplySender<std::optional<StoredCapabilityState>> reply;
};
struct QueueOutboundUpdate {
  OutboundCapabilityUpdate update;
  int64_t now_ms = 0;
  ReplySender<CapabilityOutcome> reply;
};
struct ApplyInboundUpdate {
  InboundCapabilityUpdate update;
  int64_t now_ms = 0;
  ReplySender<CapabilityOutcome> reply;
};
struct ApplyInboundState {
  InboundCapabilityState state;
  int64_t now_ms = 0;
  ReplySender<CapabilityOutcome> reply;
};
using CapabilityRequest = std::variant<GetCapabilityUpdate, LoadCapabilityState, QueueOutboundUpdate,
                                       ApplyInboundUpdate, ApplyInboundState>;

// A struct called Capability in this namespace would hide the Capability type that the trust
// requests use for their fields.
struct CapabilityGroup {
  CapabilityRequest request;
};

// Members of the network group.
struct SaveDeviceDefaults {
  std::string default_label;
  uint8_t platform = 0;
  // Starts as 32 zero bytes, and the type cannot tell an unset key from a set one, so it must be
  // filled in before sending.
  std::array<uint8_t, 32> hardware_key{};
  ReplySender<void> reply;
};
struct SetDeviceLabel {
  std::optional<std::string> label;  // absent removes the chosen label
  ReplySender<void> reply;
};
struct LoadDeviceProfile {
  ReplySender<std::optional<OwnDeviceProfile>> reply;  // absent until the defaults are saved
};
struct LoadPresence {
  DeviceId device{};
  ReplySender<std::optional<protocol::PresenceBeacon>> reply;
};
struct LoadTailnetAddress {
  DeviceId device{};
  ReplySender<std::optional<TailnetAddress>> reply;
};
// Has no envelope and so no duplicate case, which is why the reply is a plain ProfileUpdate where
// ApplyInboundProfile replies an optional.
struct SavePeerProfile {
  DeviceId device{};
  PeerProfile profile;
  ReplySender<ProfileUpdate> reply;
};
struct ApplyInboundProfile {
  InboundProfile record;
  int64_t now_ms = 0;
  ReplySender<std::optional<ProfileUpdate>> reply;  // absent for a duplicate envelope
};
struct ApplyBeacon {
  InboundBeacon record;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
struct LoadAccount {
  ReplySender<std::optional<StoredNetworkAccount>> reply;
};
struct SaveAccount {
  // Has the same shape as the reply of LoadAccount, so the absence of an account can be sent as
  // well as an account. SaveMembers and SaveServerClock work the same way.
  std::optional<StoredNetworkAccount> account;
  ReplySender<void> reply;
};
struct LoadMembers {
  ReplySender<std::optional<StoredNetworkMembers>> reply;
};
struct SaveMembers {
  std::optional<StoredNetworkMembers> members;
  ReplySender<void> reply;
};
struct LoadIntroductions {
  ReplySender<CircleIntroductions> reply;
};
struct SaveIntroductions {
  CircleIntroductions value;
  ReplySender<void> reply;
};
struct LoadServerClock {
  ReplySender<std::optional<int64_t>> reply;
};
struct SaveServerClock {
  // A difference rather than a point in time, so a negative value is valid. Absent is not the same
  // as 0, which would say that both clocks agree.
  std::optional<int64_t> offset_ms;
  ReplySender<void> reply;
};
// Both times have the same type, so the compiler will not notice if they are swapped; fill them in
// by name.
struct LowerClockFloor {
  int64_t first_ms = 0;
  int64_t second_ms = 0;
  ReplySender<bool> reply;
};
struct LoadPathSwitches {
  ReplySender<std::vector<std::string>> reply;
};
struct SavePathSwitches {
  std::vector<std::string> names;
  ReplySender<void> reply;
};
struct ListRelayPeers {
  ReplySender<std::vector<DeviceId>> reply;
};
struct ListRoundPeers {
  ReplySender<std::vector<DeviceId>> reply;
};
using NetworkRequest =
    std::variant<SaveDeviceDefaults, SetDeviceLabel, LoadDeviceProfile, LoadPresence, LoadTailnetAddress,
                 SavePeerProfile, ApplyInboundProfile, ApplyBeacon, LoadAccount, SaveAccount, LoadMembers, SaveMembers,
                 LoadIntroductions, SaveIntroductions, LoadServerClock, SaveServerClock, LowerClockFloor,
                 LoadPathSwitches, SavePathSwitches, ListRelayPeers, ListRoundPeers>;

struct Network {
  NetworkRequest request;
};

// Members of the conversation group.
struct SaveLocalClipboardPost {
  ClipboardPost post;
  ReplySender<ClipboardPostOutcome> reply;
};
struct QueueConversationEnvelope {
  ConversationSendRequest send;
  ReplySender<EnqueueOutcome> reply;
};
// Takes the same payload as QueueConversationEnvelope but reports no EnqueueOutcome. The struct
// chosen is the only thing that sets the two apart.
struct QueueRefreshEnvelope {
  ConversationSendRequest send;
  ReplySender<void> reply;
};
struct LoadKeyRefreshState {
  base::Uuid conversation_id{};
  ReplySender<std::optional<KeyRefreshState>> reply;
};
struct SaveKeyRefreshState {
  base::Uuid conversation_id{};
  uint64_t at_ms = 0;
  ReplySender<void> reply;
};
struct ApplyInboundClipboardPost {
  InboundClipboardPost post;
  int64_t now_ms = 0;
  ReplySender<ClipboardPostOutcome> reply;
};
struct ListClipboardPosts {
  int64_t limit = 0;
  uint64_t now_ms = 0;
  ReplySender<std::vector<StoredClipboardPost>> reply;
};
struct DeleteClipboardPost {
  base::Uuid post_id{};
  ReplySender<std::optional<std::array<uint8_t, 32>>> reply;
};
struct ApplyInboundClipboardRemoval {
  InboundClipboardRemoval removal;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};
// Here true means fresh, the opposite of AdmitEnvelope, where true means duplicate. Code moved
// from one to the other must invert its test.
struct AcceptInboundEnvelope {
  InboundConversationEnvelope envelope;
  int64_t now_ms = 0;
  ReplySender<bool> reply;  // true: fresh
};
struct AcceptInboundEnvelopes {
  InboundEnvelopeBatch batch;
  int64_t now_ms = 0;
  // Matched to the envelopes by position: for three envelopes, true, false, true means that the
  // second had been seen before. A vector of bool hands out proxy objects, so its elements cannot
  // be bound to a bool reference.
  ReplySender<std::vector<bool>> reply;  // per envelope, true: fresh
};
struct CommitConversationEpoch {
  base::Uuid conversation_id{};
  // The epoch the requester started from, which lets the stored one be compared with it before
  // being replaced. For a step from 4 to 5, finding 5 already stored shows that another commit
  // came first.
  int64_t expected_epoch = 0;
  int64_t new_epoch = 0;
  base::Bytes mls_checkpoint;
  int64_t at_ms = 0;
  ReplySender<void> reply;
};
// The answer holds only for the moment it was given, since other requests may run before the
// requester acts on it. To decide whether to process an envelope, use AcceptInboundEnvelope, which
// decides and records in one request.
struct WasReceived {
  base::Uuid message_id{};
  ReplySender<bool> reply;
};
struct PurgeExpiredClipboard {
  int64_t now_ms = 0;
  ReplySender<int64_t> reply;
};
using ConversationRequest =
    std::variant<SaveLocalClipboardPost, QueueConversationEnvelope, QueueRefreshEnvelope, LoadKeyRefreshState,
                 SaveKeyRefreshState, ApplyInboundClipboardPost, ListClipboardPosts, DeleteClipboardPost,
                 ApplyInboundClipboardRemoval, AcceptInboundEnvelope, CommitConversationEpoch, WasReceived,
                 PurgeExpiredClipboard, AcceptInboundEnvelopes>;

struct Conversation {
  ConversationRequest request;
};

// Members of the outbox group.
struct OutboxInsert {
  StoredOutboxEntry entry;
  int64_t now_ms = 0;
  ReplySender<bool> reply;  // true: already stored with the same envelope
};
struct OutboxGet {
  base::Uuid message_id{};
  ReplySender<std::optional<StoredOutboxEntry>> reply;
};
struct OutboxListDue {
  int64_t now_ms = 0;
  int64_t limit = 0;
  ReplySender<std::vector<StoredOutboxEntry>> reply;
};
struct OutboxListPending {
  int64_t now_ms = 0;
  int64_t limit = 0;
  ReplySender<std::vector<StoredOutboxEntry>> reply;
};
struct OutboxMarkSent {
  base::Uuid message_id{};
  ReplySender<void> reply;
};
struct OutboxRecordAttempt {
  base::Uuid message_id{};
  // Worked out by the requester, so the waiting time between attempts is decided outside the
  // storage thread.
  int64_t next_attempt_ms = 0;
  ReplySender<bool> reply;
};
// One time applies to every id in the list; messages that need different times need separate
// requests.
struct OutboxReschedule {
  std::vector<base::Uuid> message_ids;
  int64_t at_ms = 0;
  ReplySender<int64_t> reply;
};
// Names no messages, unlike OutboxReschedule: it addresses the pending entries as a whole.
struct OutboxExpeditePending {
  int64_t now_ms = 0;
  ReplySender<int64_t> reply;
};
struct OutboxPurgeExpired {
  int64_t now_ms = 0;
  ReplySender<int64_t> reply;
};
struct OutboxTotalEnvelopeBytes {
  ReplySender<uint64_t> reply;
};
struct OutboxCountPending {
  int64_t now_ms = 0;
  ReplySender<uint64_t> reply;
};
using OutboxRequest =
    std::variant<OutboxInsert, OutboxGet, OutboxListDue, OutboxListPending, OutboxMarkSent, OutboxRecordAttempt,
                 OutboxReschedule, OutboxExpeditePending, OutboxPurgeExpired, OutboxTotalEnvelopeBytes,
                 OutboxCountPending>;

struct Outbox {
  OutboxRequest request;
};

// Admits an inbound envelope and, when fresh, stores the records with it (reply: true for a
// duplicate, nothing written).
struct AdmitEnvelope {
  ReplayAdmission admission;
  std::vector<std::pair<std::string, base::Bytes>> records;
  int64_t now_ms = 0;
  ReplySender<bool> reply;
};

// Carries nothing and is never answered: it only wakes a storage thread waiting for requests.
struct Wake {};

}  // namespace request

using StorageRequest =
    std::variant<request::LoadRecord, request::LoadSecretRecord, request::InsertRecords, request::InsertSecretRecord,
                 request::PutRecord, request::InitMlsState, request::LoadMlsState, request::SaveMlsState,
                 request::ConsumeInvite, request::Trust, request::Group, request::Transfer,
                 request::DeviceLinks, request::BeginDirectSetup, request::AcceptDirectSetup,
                 request::CompleteDirectSetup, request::GetDirectConversation, request::FindDirectConversation,
                 request::CloseDirectConversation, request::ListDirectConversations, request::DirectMessages,
                 request::CapabilityGroup,
                 request::Conversation, request::Network, request::CheckIntegrity, request::Outbox, request::AdmitEnvelope,
                 request::Wake>;

// The requests are numbered by their position, and the groups by their members' positions.
static_assert(std::variant_size_v<StorageRequest> == 28);
// The counts catch a member that was added or removed, but not two that changed places: swapping
// OutboxGet and OutboxListDue still gives 11 while their numbers 1 and 2 are exchanged. Add new
// members at the end, so that the existing ones keep their numbers, and raise the count here.
static_assert(std::variant_size_v<request::TrustRequest> == 13 && std::variant_size_v<request::GroupRequest> == 8 &&
              std::variant_size_v<request::TransferRequest> == 19 &&
              std::variant_size_v<request::DeviceLinksRequest> == 6 &&
              std::variant_size_v<request::DirectMessagesRequest> == 6 &&
              std::variant_size_v<request::CapabilityRequest> == 5 &&
              std::variant_size_v<request::ConversationRequest> == 14 &&
              std::variant_size_v<request::NetworkRequest> == 21 && std::variant_size_v<request::OutboxRequest> == 11);

// Executes one request on the store and sends its reply. Leaves the connection outside any
// transaction. Storage thread only.
void dispatch(StorageRequest&& request, EncryptedStore& store);

}  // namespace korvane::storage
