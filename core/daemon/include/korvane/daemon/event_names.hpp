// The names that the event JSON gives enumeration values and event tags, shared by its writer,
// its reader and the bridge library's event conversion. Each table lists the names in the enumeration's declaration order, so a value's
// name is the table entry at its position.
#pragma once

#include <korvane/core/event.hpp>

#include <iterator>
#include <string_view>

namespace korvane::daemon::event_names {


// Holds the fixed words that stand for enumeration values and event alternatives in the event
// JSON, looked up purely by position: a value used as an index gives its word, and the index at
// which a word is found gives the value back. Position 2 of this first table, for instance, is
// "vault_locked". A word must therefore be added, moved or removed together with its enumerator,
// or later values take a neighbour's word. A round trip through one table would not reveal such a
// shift, because both directions shift alike. The views refer to string literals, so a name taken
// from a table stays valid for the whole run.
inline constexpr std::string_view kLifecycle[] = {"starting", "ready", "vault_locked", "vault_unavailable", "recovery_required",
                                      "panicking", "panicked", "stopping", "stopped"};
inline constexpr std::string_view kSink[] = {"ready", "not_installed", "busy", "unavailable"};
inline constexpr std::string_view kViewer[] = {"ready", "no_viewer", "unavailable"};
inline constexpr std::string_view kCodingView[] = {"attaching", "open", "reconnecting", "needs_direct_path", "refused", "ended"};
// Shares several words with kUnlockOutcome but not their positions: "bad_signature" is 5 here and
// 3 there, "not_granted" 1 here and 7 there. An index is meaningful only in the table of its own
// enumeration.
inline constexpr std::string_view kCodingOutcome[] = {"ok", "not_granted", "gone", "needs_direct_path",
                                          "not_enrolled", "bad_signature", "paused", "unavailable"};
inline constexpr std::string_view kInbound[] = {"applied", "duplicate"};
// The words "expired" and "cancelled" occur both here, at 9 and 10, and in kPairingFailure, at 1
// and 6. A word alone does not tell which enumeration it came from, so a lookup has to start from
// the member being read and search that member's table only.
inline constexpr std::string_view kPairingState[] = {"created", "channel_established", "awaiting_sas", "local_confirmed",
                                         "peer_confirmed", "committing", "paired", "rejected",
                                         "mismatched", "expired", "cancelled", "failed"};
inline constexpr std::string_view kPairingFailure[] = {"invalid_invite", "expired", "replayed", "incompatible_peer",
                                           "authentication_failed", "sas_mismatch", "cancelled", "timeout",
                                           "backpressure", "busy", "storage", "internal",
                                           "clock_skew", "not_signed_in", "different_account", "unreachable"};
inline constexpr std::string_view kRefusal[] = {"invalid_proof", "email_not_verified", "email_in_use", "cancelled",
                                    "no_google_account", "expired", "suspended", "rate_limited",
                                    "unreachable", "unavailable", "not_configured", "removed"};
inline constexpr std::string_view kStage[] = {"outbox", "identity", "transport_trust", "lan_transport", "mls_identity",
                                  "direct_conversations"};
inline constexpr std::string_view kPanicAction[] = {"complete", "erase_platform_vault"};
// The phase tables look alike but grow by feature, so a phase index cannot be carried from one to
// another: "stopped" is 4 here, 6 for the webcam, 7 for the microphone and 8 for the mirror.
inline constexpr std::string_view kSpeakerPhase[] = {"idle", "offering", "playing", "stalled", "stopped"};
inline constexpr std::string_view kSpeakerStop[] = {"unspecified", "user", "declined", "revoked", "other_session",
                                        "output_changed", "stalled", "focus_lost", "unavailable", "bluetooth_off"};
inline constexpr std::string_view kSpeakerRole[] = {"source", "speaker"};
inline constexpr std::string_view kBluetooth[] = {"unpaired", "paired", "connected", "streaming", "adapter_off"};
inline constexpr std::string_view kWebcamPhase[] = {"idle", "requesting", "awaiting_consent", "offering", "live", "stalled", "stopped"};
// Starts with the same five words as kMicStop, "unspecified" to "revoked", and then diverges:
// "stalled" is 11 here and 8 there. Code that treats the two as interchangeable would work for
// indexes 0 to 4 and give wrong reasons after that.
inline constexpr std::string_view kWebcamStop[] = {"unspecified", "user", "declined", "consent_timed_out", "revoked",
                                       "no_virtual_camera", "virtual_camera_busy", "camera_unavailable",
                                       "camera_taken", "permission_denied", "overheated", "stalled",
                                       "decoder_failed", "other_session", "peer_gone"};
inline constexpr std::string_view kWebcamRole[] = {"camera", "viewer"};
inline constexpr std::string_view kFacing[] = {"front", "back"};
// Differs from kWebcamPhase by the extra "paused" at 5, which moves "stalled" to 6 and "stopped"
// to 7. The first five words, "idle" to "live", keep the same positions in both.
inline constexpr std::string_view kMicPhase[] = {"idle", "requesting", "awaiting_consent", "offering", "live", "paused",
                                     "stalled", "stopped"};
inline constexpr std::string_view kMicStop[] = {"unspecified", "user", "declined", "consent_timed_out", "revoked",
                                    "no_virtual_microphone", "microphone_unavailable", "permission_denied",
                                    "stalled", "other_session", "peer_gone"};
inline constexpr std::string_view kMicRole[] = {"microphone", "listener"};
inline constexpr std::string_view kMirrorPhase[] = {"idle", "requesting", "awaiting_consent", "awaiting_projection",
                                        "offering", "needs_viewer", "live", "stalled", "stopped"};
// Here "revoked" is at 7, behind the three projection reasons, while the webcam and microphone
// tables have it at 4 and the speaker table at 3. A new reason belongs wherever its enumerator is
// declared, not beside the words it resembles.
inline constexpr std::string_view kMirrorStop[] = {"unspecified", "user", "declined", "consent_timed_out", "projection_denied",
                                       "projection_timed_out", "projection_ended", "revoked", "no_viewer",
                                       "viewer_closed", "stalled", "peer_gone", "encoder_failed", "other_session",
                                       "path_not_supported", "locked", "overheated", "decoder_failed"};
inline constexpr std::string_view kMirrorRole[] = {"shown", "viewer"};
inline constexpr std::string_view kServiceKind[] = {"messaging", "clipboard", "presence", "transfer", "groups",
                                        "pairing", "speaker", "webcam", "microphone", "mirror",
                                        "hotspot", "unlock", "lock", "coding_sessions"};
inline constexpr std::string_view kServiceStatus[] = {"running", "restarting", "failed", "disabled", "unavailable", "stopped"};
inline constexpr std::string_view kSwitch[] = {"lan_candidates", "hole_punching", "circle_removal", "session_resume",
                                   "unlock_proximity", "key_refresh", "lazy_images", "coding_sessions_relay"};
// Capitalised, and in another order than kAccountPlatform below: "Android" is 2 here while
// "android" is 0 there, and "Windows" is 3 against 2. Only Linux has the same index in both, so a
// test with Linux alone would not notice the tables being confused.
inline constexpr std::string_view kPlatform[] = {"Unspecified", "Linux", "Android", "Windows"};
inline constexpr std::string_view kPaused[] = {"not_signed_in", "needs_sign_in_again", "not_on_this_account", "peer_unverified"};
inline constexpr std::string_view kAccountPlatform[] = {"android", "linux", "windows", "other"};
// CamelCase like kPresence, unlike the snake_case of most tables. Comparing string views is
// case-sensitive, so "localnetwork" or "local_network" matches nothing here; changing the spelling
// for uniformity would change the JSON that clients receive.
inline constexpr std::string_view kReach[] = {"LocalNetwork", "Tailnet", "Direct", "Relayed", "Connecting",
                                  "LocalOnly", "NoTailnetHere", "NoNetworkHere", "Unreachable"};
inline constexpr std::string_view kPresence[] = {"Active", "Idle", "Locked", "Background"};
inline constexpr std::string_view kTransferState[] = {"active", "complete", "cancelled", "failed"};
inline constexpr std::string_view kMemberState[] = {"joined", "removed"};
inline constexpr std::string_view kConversation[] = {"setting_up", "ready", "incompatible", "failed"};
// The last word, "failed", only says that delivery failed; the possible causes have their own
// table, kDeliveryFailure. There "expired" is a cause at index 1, whereas this table has no such
// state.
inline constexpr std::string_view kDelivery[] = {"queued", "sent", "delivered", "read", "failed"};
inline constexpr std::string_view kDeliveryFailure[] = {"no_route", "expired", "incompatible_peer", "revoked", "storage"};
inline constexpr std::string_view kDirection[] = {"outbound", "inbound"};
inline constexpr std::string_view kUnlockOutcome[] = {"unlocked", "not_locked", "not_nearby", "bad_signature", "expired",
                                          "paused", "not_enrolled", "not_granted", "unavailable"};
inline constexpr std::string_view kLockOutcome[] = {"locked", "already_locked", "not_granted", "unavailable", "rate_limited"};
inline constexpr std::string_view kConnectivity[] = {"unknown", "none", "portal", "limited", "full"};
inline constexpr std::string_view kHotspotRole[] = {"borrower", "lender"};
// "failed" at 6 is the general state, and the words for its causes are in kHotspotFailure. The
// word "unavailable" exists only among those causes, so searching this table for it finds nothing.
inline constexpr std::string_view kHotspotState[] = {"idle", "asking", "joining", "online", "requested", "silenced", "failed"};
inline constexpr std::string_view kHotspotFailure[] = {"not_found", "join_failed", "forgotten", "declined", "unreachable",
                                           "unavailable"};
inline constexpr std::string_view kCodingState[] = {"working", "needs_you", "idle"};
inline constexpr std::string_view kEta[] = {"unknown", "stalled", "complete"};

// The tag of each CoreEvent alternative, by index.
inline constexpr std::string_view kEventNames[] = {
    "file_offer_received", "file_transfer_progress", "file_transfer_completed", "transfers_snapshot",
    "file_transfer_failed", "file_transfer_cancelled", "file_chunk_served", "file_offer_released",
    "services_snapshot", "path_switches_snapshot", "service_changed", "speaker_changed",
    "bluetooth_speaker_changed", "speaker_output_silent", "webcam_changed", "webcam_sink_changed",
    "microphone_changed", "microphone_sink_changed", "mirror_changed", "mirror_viewer_changed",
    "unlock_changed", "unlock_sign_requested", "unlock_key_forgotten", "session_lock_changed",
    "locked_by_peer", "coding_sessions_changed", "coding_view_changed", "coding_output",
    "coding_snapshot", "coding_attention", "coding_sign_requested", "coding_control_taken",
    "coding_control_refused", "coding_enrolled", "hotspot_changed", "hotspot_networks",
    "hotspot_requested", "hotspot_announce_keys", "lifecycle_changed", "ready",
    "outbox_recovered", "delivery_changed", "inbound_changed", "pairing_invite_ready",
    "pairing_state_changed", "pairing_sas_ready", "pairing_completed", "pairing_failed",
    "network_account", "account_devices", "network_google_started", "network_account_refused",
    "pairing_join_requested", "reachability_snapshot", "trusted_devices_snapshot", "groups_snapshot",
    "group_messages_snapshot", "capability_changed", "clipboard_snapshot",
    "clipboard_image_offered", "clipboard_received", "device_profile_changed",
    "direct_conversations_snapshot", "direct_messages_snapshot", "direct_message_changed",
    "initialization_failed", "error", "panic_action_required", "stopped"};
// The array's bound comes from its initialisers, so this stops the build when an alternative is
// added or removed without its tag; the list now has 69 tags, with indexes 0 to 68. It compares
// counts only: two tags in swapped places still compile and would label each other's events. When
// alternatives are reordered, the tags have to be checked against them by eye. Some tags are also
// lifecycle words: "ready" is tag 39 but lifecycle state 1, so the two lists must not be searched
// as one.
static_assert(std::size(kEventNames) == core::kCoreEventVariants);

}  // namespace korvane::daemon::event_names
