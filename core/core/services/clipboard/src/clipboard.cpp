/*
 * Decides what happens to copied text between the desktop, the store and the paired devices. Each
 * step reports its outcome, failures included, as events in the order they should be seen, with
 * the refreshed snapshot ahead of whatever comes after it. inbound writes the echo record and post
 * reads it, which is the one link between calls. Time is passed in by the caller: wall time for
 * lifetimes and age, monotonic time for the echo window.
 */
#include <korvane/clipboard/clipboard.hpp>

#include <korvane/protocol/application_wire.hpp>

#include <base/text.hpp>
#include <crypto/blake3.hpp>

#include <algorithm>

namespace korvane::clipboard {
namespace {

std::string code_of(storage::StorageFailure f) { return std::string(storage::core_error_code(f)); }

ContentHash digest(std::string_view text) { return crypto::blake3(base::as_bytes(text)); }

}  // namespace

// Estimates the length of the text once escaped: quotes and backslashes count 2, control
// characters 6, other characters their UTF-8 length. The three characters a, a quote and é give
// 514 + 1 + 2 + 2 = 519.
uint64_t entry_estimate(std::string_view text) {
  uint64_t n = kEntryOverhead;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    pos += base::utf8_decode_lossy(text, pos, c);
    if (c == '"' || c == '\\') n += 2;
    else if (c < 0x20) n += 6;
    else if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c < 0x10000) n += 3;
    else n += 4;
  }
  return n;
}

bool Clipboard::is_echo(std::string_view text, uint64_t mono_ms) const {
  if (!echo_) return false;
  // A monotonic reading at or before the recorded one counts as no time elapsed, which avoids
  // unsigned wraparound. At 29999 ms a text is still an echo, at 30000 ms it is not.
  uint64_t elapsed = mono_ms > echo_->second ? mono_ms - echo_->second : 0;
  return elapsed < kEchoWindowMs && digest(text) == echo_->first;
}

void Clipboard::snapshot(uint64_t now_ms, std::vector<Event>& out) {
  auto posts = ports_.list_posts(kHistoryListed, now_ms);
  if (!posts) {
    out.push_back(Error{code_of(posts.error())});
    return;
  }
  Snapshot snap;
  uint64_t budget = 0;
  for (const auto& p : *posts) {
    budget += entry_estimate(p.text);
    // Stops at the first entry that goes over the budget, so smaller entries after it are left out
    // too. An ASCII text without escapes fits alone up to 785918 bytes, which is 786432 less 514.
    if (budget > kSnapshotBudget) break;
    snap.entries.push_back(
        EntryView{p.post_id, p.text, p.origin_device_id, p.created_at_ms, p.expires_at_ms, p.origin_device_id == self_});
  }
  out.push_back(std::move(snap));
}

std::vector<Event> Clipboard::list(uint64_t now_ms) {
  std::vector<Event> out;
  snapshot(now_ms, out);
  return out;
}

std::vector<Event> Clipboard::post(const std::string& text, bool sensitive, uint64_t now_ms, uint64_t mono_ms) {
  std::vector<Event> out;
  if (is_echo(text, mono_ms)) return out;  // the desktop copying back what it was just handed
  const uint64_t lifetime = sensitive ? storage::kSensitiveClipboardLifetimeMs : storage::kClipboardLifetimeMs;
  // Keeps now_ms + lifetime from wrapping to an expiry in the past.
  if (now_ms > UINT64_MAX - lifetime) {
    out.push_back(Error{"invalid_input"});
    return out;
  }
  // Read before the text is saved, so a failure here leaves the store untouched.
  auto recipients = ports_.recipient_conversations();
  if (!recipients) {
    out.push_back(Error{code_of(recipients.error())});
    return out;
  }
  auto stamp = ports_.server_time_ms();
  auto round = ports_.round_peer_conversations();
  auto stamped = [&](const base::Uuid& conv) {
    return stamp && std::find(round.begin(), round.end(), conv) != round.end();
  };
  // A text that the largest copy to be sent cannot carry is refused before it is shown: the
  // copies differ only in their ids (all of one length) and in the server time that a round
  // peer's copy carries.
  const bool any_stamped = std::any_of(recipients->begin(), recipients->end(), stamped);
  const protocol::ClipboardPost largest{{}, self_, now_ms, now_ms + lifetime, {}, sensitive,
                                        any_stamped ? stamp : std::nullopt};
  if (text.size() > application_wire::clipboard_text_room(largest)) {
    out.push_back(Error{"invalid_input"});
    return out;
  }
  storage::ClipboardPost local{ports_.new_id(), text, self_, now_ms, now_ms + lifetime, sensitive};
  auto saved = ports_.save_post(local);
  if (!saved) {
    out.push_back(Error{code_of(saved.error())});
    return out;
  }
  snapshot(now_ms, out);
  for (const auto& conv : *recipients) {
    Post copy{local, std::nullopt};
    copy.post.post_id = ports_.new_id();  // peers match entries by content hash, not by id
    if (stamped(conv)) copy.made_at_server_ms = stamp;
    // A failed send adds an error and the loop goes on, so one unreachable conversation does not
    // hold back the others.
    if (auto err = ports_.send_post(conv, copy)) out.push_back(Error{*err});
  }
  // With nobody to send to, the text is still stored and listed; the error follows the snapshot.
  if (recipients->empty()) out.push_back(Error{"permission_denied"});
  return out;
}

std::vector<Event> Clipboard::remove(const base::Uuid& post_id, uint64_t now_ms) {
  std::vector<Event> out;
  auto deleted = ports_.delete_post(post_id);
  if (!deleted) {
    out.push_back(Error{code_of(deleted.error())});
    return out;
  }
  snapshot(now_ms, out);
  // Without a content hash from the deletion there is nothing peers could match, so only the
  // snapshot is returned.
  if (!*deleted) return out;
  if (now_ms > UINT64_MAX - kRemovalLifetimeMs) {
    out.push_back(Error{"invalid_input"});
    return out;
  }
  auto recipients = ports_.recipient_conversations();
  if (!recipients) {
    out.push_back(Error{code_of(recipients.error())});
    return out;
  }
  for (const auto& conv : *recipients) {
    Removal r{ports_.new_id(), self_, **deleted, now_ms, now_ms + kRemovalLifetimeMs};
    if (auto err = ports_.send_removal(conv, r)) out.push_back(Error{*err});
  }
  return out;
}

std::vector<Event> Clipboard::inbound(const Post& in, uint64_t now_ms, uint64_t mono_ms) {
  std::vector<Event> out;
  // The entry is listed whatever its age; the freshness test below decides only whether it is also
  // handed to the desktop.
  snapshot(now_ms, out);
  const auto& p = in.post;
  auto server = ports_.server_time_ms();
  uint64_t age;
  bool judged = true;
  // Server times are compared only when both sides have one. A post that seems to come from the
  // future has age 0.
  if (server && in.made_at_server_ms) {
    age = *server > *in.made_at_server_ms ? *server - *in.made_at_server_ms : 0;
  } else {
    age = now_ms > p.created_at_ms ? now_ms - p.created_at_ms : 0;
    // A local clock this far off says nothing about freshness: the post is handed over.
    if (age > (p.sensitive ? kSkewSensitiveMs : kSkewMs)) judged = false;
  }
  // Without server times, an ordinary post 3600000 ms old is judged stale and only listed, while
  // one 8000000 ms old exceeds kSkewMs, is not judged and is handed over. An age of exactly 120000
  // ms is still fresh.
  if (judged && age > kFreshnessMs) return out;
  // Recorded only for text that is handed over, and each new record replaces the last, so just the
  // latest text is recognised as an echo.
  echo_ = std::make_pair(digest(p.text), mono_ms);
  out.push_back(Received{EntryView{p.post_id, p.text, p.origin_device_id, static_cast<int64_t>(p.created_at_ms),
                                   static_cast<int64_t>(p.expires_at_ms), false},
                         p.sensitive});
  return out;
}

std::vector<Event> Clipboard::tick(uint64_t now_ms) {
  std::vector<Event> out;
  auto removed = ports_.purge(now_ms);
  if (!removed) {
    out.push_back(Error{code_of(removed.error())});
    return out;
  }
  // A purge that removed nothing leaves the list as it was, so no snapshot is sent.
  if (*removed > 0) snapshot(now_ms, out);
  return out;
}

}  // namespace korvane::clipboard
