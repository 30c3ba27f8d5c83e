// Application content: the plaintext of an MLS application message, exactly one service message
// in the canonical Protocol Buffers form, and its core value.
#pragma once

#include <korvane/protocol/application.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <string_view>
#include <variant>

namespace korvane::protocol {

using ApplicationContent =
    std::variant<ChatMessage, Acknowledgement, CapabilityUpdate, ClipboardPost, ClipboardRemoval, DeviceProfile,
                 PresenceBeacon, GroupRecord, GroupMessage,
                 GroupHistoryRequest, GroupHistoryResponse, FileOffer, FileChunkRequest, FileChunk,
                 FileTransferControl, MlsKeyPackageRefresh, CapabilityState, AudioSession, WebcamSession,
                 MirrorSession, Hotspot, Unlock, SessionLock, Coding, MicrophoneSession>;

enum class ApplicationWireError : uint8_t { TooLarge, Malformed, MissingContent, InvalidContent, UnsupportedContent };
std::string_view error_text(ApplicationWireError e);

}  // namespace korvane::protocol

namespace korvane::application_wire {

using protocol::ApplicationContent;
using protocol::ApplicationWireError;

// Longest content accepted at all; each arm may have a lower cap of its own.
inline constexpr size_t kMaxContentBytes = 73728;

// Strict: only the canonical encoding of one known arm within its caps whose fields pass the
// arm's rules. UnsupportedContent marks content of a kind this version does not know (to be kept
// unchanged by the caller); every other error refuses the input.
base::Result<ApplicationContent, ApplicationWireError> decode_content(base::ByteView bytes);

// The canonical encoding, allocated once at its exact length. InvalidContent when the value
// breaks a rule of its arm, TooLarge above the overall limit or the arm's cap; the caps are the
// decoder's, so every success decodes on the receiving side.
base::Result<base::Bytes, ApplicationWireError> encode_content(const ApplicationContent& content);
// The same encoding of a file chunk arm, straight from the chunk: its bytes are not first copied
// into an ApplicationContent.
base::Result<base::Bytes, ApplicationWireError> encode_content(const protocol::FileChunk& chunk);
// The same encoding written into `out`, replacing what it held: a buffer that is reused keeps its
// storage when it is large enough. On failure `out` is left as it was.
base::Result<void, ApplicationWireError> encode_content_into(const protocol::FileChunk& chunk, base::Bytes& out);

// The cap on the whole content for the arm of `field`, or kMaxContentBytes when it has none.
size_t content_cap(uint32_t field);

// The longest text, in bytes, that a clipboard post can carry: the arm's cap less the encoded size
// of everything else in the content, the post's other fields taken as they are (its own text is
// not looked at). Only the two times, `sensitive` and the server time vary that size; the ids and
// the origin's text are of fixed length. A post whose text is at most this long, and which passes
// the arm's rules, encodes.
size_t clipboard_text_room(const protocol::ClipboardPost& post);

}  // namespace korvane::application_wire
