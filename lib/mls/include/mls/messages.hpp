// The MLS structures this library exchanges or stores, with their encoders and decoders.
//
// Decoding is purely syntactic: any cipher suite or extension type decodes, unknown
// extensions are kept as opaque bytes, and the semantic checks live with the operations
// that use the structures. Types whose encoding has no length framing (credentials,
// proposals, PSK identifiers) can only be decoded for the values this library knows.
#pragma once

#include <mls/codec.hpp>

#include <array>
#include <optional>
#include <variant>
#include <vector>

namespace mls {

constexpr uint16_t kProtocolVersionMls10 = 1;
constexpr uint16_t kCipherSuite3 = 0x0003;  // MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519

enum class WireFormat : uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
enum class SenderType : uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };

namespace extension_type {
constexpr uint16_t application_id = 1;
constexpr uint16_t ratchet_tree = 2;
constexpr uint16_t required_capabilities = 3;
constexpr uint16_t external_pub = 4;
constexpr uint16_t external_senders = 5;
}  // namespace extension_type

namespace credential_type {
constexpr uint16_t basic = 1;
constexpr uint16_t x509 = 2;
}  // namespace credential_type

namespace proposal_type {
constexpr uint16_t add = 1;
constexpr uint16_t update = 2;
constexpr uint16_t remove = 3;
constexpr uint16_t psk = 4;
constexpr uint16_t reinit = 5;
constexpr uint16_t external_init = 6;
constexpr uint16_t group_context_extensions = 7;
}  // namespace proposal_type

struct Extension {
  uint16_t extension_type = 0;
  Bytes extension_data;
  bool operator==(const Extension&) const = default;
};
using Extensions = std::vector<Extension>;
const Extension* find_extension(const Extensions& list, uint16_t type);

struct Capabilities {
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// A basic credential (identity) or an X.509 chain (certificates, DER each).
struct Credential {
  uint16_t credential_type = credential_type::basic;
  Bytes identity;
  std::vector<Bytes> certificates;
  bool operator==(const Credential&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
  Lifetime lifetime;   // key_package only
  Bytes parent_hash;   // commit only
  Extensions extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

using Node = std::variant<LeafNode, ParentNode>;
// The ratchet_tree extension's form: nodes in array order, blanks as nullopt.
using RatchetTreeNodes = std::vector<std::optional<Node>>;

struct KeyPackage {
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuite3;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};

struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HPKECiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HPKECiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

enum class PskType : uint8_t { external = 1, resumption = 2 };

struct PreSharedKeyID {
  PskType psktype = PskType::external;
  Bytes psk_id;            // external
  uint8_t usage = 0;       // resumption: application 1, reinit 2, branch 3
  Bytes psk_group_id;      // resumption
  uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyID&) const = default;
};

struct Add {
  KeyPackage key_package;
  bool operator==(const Add&) const = default;
};
struct Update {
  LeafNode leaf_node;
  bool operator==(const Update&) const = default;
};
struct Remove {
  uint32_t removed = 0;
  bool operator==(const Remove&) const = default;
};
struct PreSharedKey {
  PreSharedKeyID psk;
  bool operator==(const PreSharedKey&) const = default;
};
struct ReInit {
  Bytes group_id;
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuite3;
  Extensions extensions;
  bool operator==(const ReInit&) const = default;
};
struct ExternalInit {
  Bytes kem_output;
  bool operator==(const ExternalInit&) const = default;
};
struct GroupContextExtensions {
  Extensions extensions;
  bool operator==(const GroupContextExtensions&) const = default;
};

// The alternatives are in proposal-type order (add = index 0).
using Proposal = std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>;
uint16_t proposal_type_of(const Proposal& p);

// A proposal by value or a reference (ProposalRef) to one sent earlier.
struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

struct Sender {
  SenderType sender_type = SenderType::member;
  uint32_t leaf_index = 0;  // member: leaf index; external: sender index; otherwise unused
  bool operator==(const Sender&) const = default;
};

struct ApplicationData {
  Bytes data;
  bool operator==(const ApplicationData&) const = default;
};

// The alternatives follow the content types (application = index 0).
using Content = std::variant<ApplicationData, Proposal, Commit>;
ContentType content_type_of(const Content& c);

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  ContentType content_type() const { return content_type_of(content); }
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commit only
  bool operator==(const FramedContentAuthData&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

struct GroupContext {
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuite3;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<SecretBytes> path_secret;
  std::vector<PreSharedKeyID> psks;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HPKECiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  uint16_t cipher_suite = kCipherSuite3;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

// The alternatives follow the wire formats (public_message = index 0).
using MlsMessageBody = std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage>;

struct MlsMessage {
  uint16_t version = kProtocolVersionMls10;
  MlsMessageBody body;
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  bool operator==(const MlsMessage&) const = default;
};

struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  std::array<uint8_t, 4> reuse_guard{};
  bool operator==(const SenderData&) const = default;
};

// AuthenticatedContent: a framed content with its wire format and authentication.
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::private_message;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};

// Encoders and decoders.
#define MLS_CODEC(T)                  \
  void encode(Writer& w, const T& v); \
  void decode(Reader& r, T& v);
MLS_CODEC(Extension)
MLS_CODEC(Extensions)
MLS_CODEC(Capabilities)
MLS_CODEC(Lifetime)
MLS_CODEC(Credential)
MLS_CODEC(LeafNode)
MLS_CODEC(ParentNode)
MLS_CODEC(Node)
MLS_CODEC(RatchetTreeNodes)
MLS_CODEC(KeyPackage)
MLS_CODEC(HPKECiphertext)
MLS_CODEC(UpdatePathNode)
MLS_CODEC(UpdatePath)
MLS_CODEC(PreSharedKeyID)
MLS_CODEC(Add)
MLS_CODEC(Update)
MLS_CODEC(Remove)
MLS_CODEC(PreSharedKey)
MLS_CODEC(ReInit)
MLS_CODEC(ExternalInit)
MLS_CODEC(GroupContextExtensions)
MLS_CODEC(Proposal)
MLS_CODEC(ProposalOrRef)
MLS_CODEC(Commit)
MLS_CODEC(Sender)
MLS_CODEC(FramedContent)
MLS_CODEC(PublicMessage)
MLS_CODEC(PrivateMessage)
MLS_CODEC(GroupContext)
MLS_CODEC(GroupInfo)
MLS_CODEC(GroupSecrets)
MLS_CODEC(EncryptedGroupSecrets)
MLS_CODEC(Welcome)
MLS_CODEC(MlsMessage)
MLS_CODEC(SenderData)
MLS_CODEC(AuthenticatedContent)
#undef MLS_CODEC

// The content alone, as PrivateMessageContent carries it (no type byte).
void encode_content_body(Writer& w, const Content& c);
void decode_content_body(Reader& r, Content& c, ContentType t);

// FramedContentAuthData's shape depends on the content type it belongs to.
void encode_auth(Writer& w, const FramedContentAuthData& a, ContentType type);
void decode_auth(Reader& r, FramedContentAuthData& a, ContentType type);

// The signed and hashed inputs, encoded.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index);
Bytes key_package_tbs(const KeyPackage& kp);
Bytes group_info_tbs(const GroupInfo& gi);
// FramedContentTBS; the encoded GroupContext is appended for member and new_member_commit
// senders. It holds the content, an application message's plaintext too, so it is built in a
// buffer sized beforehand and wiped when released. Empty when it cannot be built.
SecretBytes framed_content_tbs(WireFormat wf, const FramedContent& content, ByteView encoded_context);
// The same written into w; true when the sender needs the group context (which must then be
// non-empty).
bool framed_content_tbs_needs_context(const FramedContent& content);
void encode_framed_content_tbs(Writer& w, WireFormat wf, const FramedContent& content, ByteView encoded_context);
// ConfirmedTranscriptHashInput.
Bytes confirmed_transcript_hash_input(WireFormat wf, const FramedContent& content, ByteView signature);
// PrivateContentAAD and SenderDataAAD.
Bytes private_content_aad(ByteView group_id, uint64_t epoch, ContentType type, ByteView authenticated_data);
Bytes sender_data_aad(ByteView group_id, uint64_t epoch, ContentType type);

}  // namespace mls
