// The coding service's viewing role: the sessions that peer computers offer, the views of the
// sessions this device follows, their terminal streams' messages, the control lease exchange
// (whose statement the client signs) and the typed input sent under a lease.
#include <korvane/coding_service/service.hpp>

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>

#include <algorithm>

namespace korvane::coding {

namespace {

namespace ev = core::events;

core::CodingSessionEntry entry_view(const protocol::CodingSessionEntry& e) {
  core::CodingSessionEntry out;
  out.session_id = e.session_id;
  out.tool = e.tool;
  out.tool_name = e.tool_name;
  out.tool_version = e.tool_version;
  out.folder = e.folder;
  out.started_at_ms = e.started_at_ms;
  out.state = e.state;
  out.attention = e.attention;
  out.alerts_full = e.alerts_full;
  out.cols = e.cols;
  out.rows = e.rows;
  return out;
}

// The view holds a lease that has not run out by the wall clock.
bool controlling(const CodingView& view, uint64_t now_ms) { return view.lease_until_ms && *view.lease_until_ms > now_ms; }

}  // namespace

CodingView* CodingService::find_view(const DeviceId& peer, const std::string& session_id) {
  auto it = views_.find(ViewKey{peer, session_id});
  return it == views_.end() ? nullptr : &it->second;
}

void CodingService::publish_sessions(bool force) {
  const auto now = ports_.now();
  std::vector<core::CodingSessionView> items;
  for (const auto& [peer, list] : lists_) {
    // Whole seconds: a list 150 s old or older is left out (and kept).
    if (std::chrono::duration_cast<std::chrono::seconds>(now - list.at) >= kListLifetime) continue;
    const std::string peer_text = protocol::device_id_text(peer);
    for (const auto& e : list.entries) items.push_back({peer_text, entry_view(e)});
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.entry.started_at_ms < b.entry.started_at_ms;
  });
  if (!force) {
    if (!published_) {
      published_ = std::move(items);
      return;
    }
    if (items == *published_) return;
  }
  published_ = items;
  ports_.publish(ev::CodingSessionsChanged{std::move(items)});
}

void CodingService::publish_view_changed(const DeviceId& peer, const std::string& session_id, const CodingView& view) {
  const bool leased = controlling(view, ports_.wall_ms());
  ports_.publish(ev::CodingViewChanged{peer, session_id, view.state, leased,
                                       view.lease_until_ms.value_or(0), view.held});
}

void CodingService::forget_peer_views(const DeviceId& peer) {
  lists_.erase(peer);
  std::erase_if(views_, [&](const auto& entry) { return entry.first.first == peer; });
  publish_sessions(false);
}

void CodingService::on_session_list(const DeviceId& peer, std::vector<protocol::CodingSessionEntry> entries) {
  for (auto& [key, view] : views_) {
    if (key.first != peer || view.state == ViewState::ended) continue;
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.session_id == key.second; });
    if (listed) continue;
    view.state = ViewState::ended;
    publish_view_changed(key.first, key.second, view);
  }
  lists_.insert_or_assign(peer, PeerList{std::move(entries), ports_.now()});
  publish_sessions(false);
}

void CodingService::on_attention(const DeviceId& peer, const protocol::CodingAttention& attention) {
  ev::CodingAttention out{peer, attention.session_id, attention.urgent, attention.text, {}, {}};
  if (auto it = lists_.find(peer); it != lists_.end()) {
    for (const auto& e : it->second.entries) {
      if (e.session_id != attention.session_id) continue;
      out.tool_name = e.tool_name;
      out.folder = e.folder;
      break;
    }
  }
  ports_.publish(std::move(out));
}

void CodingService::on_attached(const DeviceId& peer, const protocol::Id16& op, const protocol::CodingAttached& attached) {
  CodingView* view = find_view(peer, attached.session_id);
  if (!view || view->attach_id != op || view->attached) return;
  switch (attached.outcome) {
    case CodingOutcome::ok: {
      view->attached = true;
      view->stream_key = attached.stream_key;
      // The view stays attaching until its stream reports that it runs.
      WireMessage first = Resume{view->from_offset};
      base::SecretBytes key(base::ByteView(attached.stream_key.data(), attached.stream_key.size()));
      view->task = ports_.open_stream(peer, attached.session_id, view->generation, std::move(key), std::move(first));
      return;
    }
    case CodingOutcome::needs_direct_path: view->state = ViewState::needs_direct_path; break;
    case CodingOutcome::gone: view->state = ViewState::ended; break;
    default: view->state = ViewState::refused; break;
  }
  publish_view_changed(peer, attached.session_id, *view);
}

void CodingService::on_lease_challenge(const DeviceId& peer, const protocol::Id16& op,
                                       const protocol::CodingLeaseChallenge& c) {
  const auto self = ports_.self();
  CodingView* view = find_view(peer, c.session_id);
  if (!self || !view || !view->attached || !view->control || view->control->id != op) return;
  view->challenge = ViewChallenge{c.nonce, c.until_ms};
  base::Bytes statement = coding_wire::lease_signing_payload(peer, *self, base::as_bytes(c.session_id),
                                                             stream_key_digest(view->stream_key), c.nonce, c.until_ms);
  ports_.publish(ev::CodingSignRequested{peer, c.session_id, c.nonce, std::move(statement)});
}

void CodingService::on_lease_result(const DeviceId& peer, const protocol::Id16& op,
                                    const protocol::CodingLeaseResult& result) {
  CodingView* view = find_view(peer, result.session_id);
  if (!view || !view->control || view->control->id != op) return;
  view->control.reset();
  view->challenge.reset();
  if (result.outcome != CodingOutcome::ok) {
    view->wants_control = false;
    ports_.publish(ev::CodingControlRefused{peer, result.session_id, result.outcome});
  } else {
    view->lease_until_ms = result.until_ms;
    // Inputs that do not fit in the queue stay pending.
    if (view->queue)
      for (const auto& [seq, action] : view->pending)
        (void)view->queue->try_send(Input{view->input_token, seq, action});
  }
  publish_view_changed(peer, result.session_id, *view);
}

// ---- The view's stream ----

void CodingService::phone_stream_event(coding_stream::CodingStreamEvent event) {
  CodingView* view = find_view(event.peer, event.session_id);
  if (!view || view->generation != event.generation) return;
  if (auto* attached = std::get_if<coding_stream::StreamAttached>(&event.kind)) {
    view->queue = std::move(attached->queue);
    view->state = ViewState::open;
    publish_view_changed(event.peer, event.session_id, *view);
  } else if (auto* message = std::get_if<coding_stream::StreamMessage>(&event.kind)) {
    stream_message(event.peer, event.session_id, *view, std::move(message->message));
  } else if (std::holds_alternative<coding_stream::StreamEnded>(event.kind)) {
    view->queue.reset();
    view->task.reset();
    view->lease_until_ms.reset();
    if (view->state != ViewState::ended) {
      view->state = ViewState::reconnecting;
      view->retry_at = ports_.now() + kStreamRetry;
    }
    publish_view_changed(event.peer, event.session_id, *view);
  }
}

void CodingService::stream_message(const DeviceId& peer, const std::string& session_id, CodingView& view,
                                   WireMessage message) {
  if (auto* output = std::get_if<Output>(&message)) {
    const uint64_t expected = view.from_offset;
    if (output->offset > expected) {
      // Output was lost: ask again from the next expected byte and drop this chunk.
      if (view.queue) (void)view.queue->try_send(Resume{expected});
    } else if (expected - output->offset < output->bytes.size()) {
      const std::string_view fresh = std::string_view(output->bytes).substr(expected - output->offset);
      view.from_offset = output->offset + output->bytes.size();
      const auto* first = reinterpret_cast<const uint8_t*>(fresh.data());
      ports_.publish(ev::CodingOutput{peer, session_id, base::Bytes(first, first + fresh.size())});
    }
  } else if (auto* snapshot = std::get_if<Snapshot>(&message)) {
    view.from_offset = snapshot->offset;
    ports_.publish(ev::CodingSnapshot{peer, session_id, base::Bytes(snapshot->bytes.begin(), snapshot->bytes.end())});
  } else if (auto* ack = std::get_if<Ack>(&message)) {
    if (ack->lease == view.input_token) view.pending.erase(ack->seq);
  } else if (auto* e = std::get_if<Event>(&message)) {
    if (auto* held = std::get_if<event::Held>(e)) {
      view.held = std::move(held->seqs);
      publish_view_changed(peer, session_id, view);
    }
  } else if (std::holds_alternative<Exit>(message)) {
    view.state = ViewState::ended;
    publish_view_changed(peer, session_id, view);
  }
}

// ---- Commands ----

asio::awaitable<void> CodingService::attach_coding(DeviceId peer, std::string session_id, uint64_t from_offset) {
  if (!co_await ports_.peer_allowed(peer, Direction::from_peer)) {
    ports_.error(ServiceError::permission_denied);
    co_return;
  }
  auto token = ports_.random16();
  auto attach_id = ports_.fresh_id();
  if (!token || !attach_id) co_return;
  CodingView view;
  view.generation = ++attach_counter_;
  view.attach_id = *attach_id;
  view.attach_requested_at = ports_.now();
  std::copy(token->begin(), token->end(), view.input_token.begin());
  view.from_offset = from_offset;
  publish_view_changed(peer, session_id, view);
  // A view already under the key goes with its stream.
  views_.insert_or_assign(ViewKey{peer, session_id}, std::move(view));
  protocol::CodingStep attach = protocol::CodingAttach{session_id, from_offset};
  // A failed send is left to the tick's re-attach.
  (void)co_await send_step(peer, std::move(attach), *attach_id);
}

asio::awaitable<void> CodingService::detach_coding(DeviceId peer, std::string session_id) {
  if (views_.erase(ViewKey{peer, session_id}) == 0) co_return;
  protocol::CodingStep detach = protocol::CodingDetach{std::move(session_id)};
  co_await send_fresh(peer, std::move(detach));
}

asio::awaitable<void> CodingService::take_coding_control(DeviceId peer, std::string session_id) {
  CodingView* view = find_view(peer, session_id);
  if (!view) co_return;
  view->wants_control = true;
  // Without a stream the tick asks once the stream is there.
  if (!view->queue) co_return;
  co_await request_control(std::move(peer), std::move(session_id));
}

asio::awaitable<void> CodingService::request_control(DeviceId peer, std::string session_id) {
  CodingView* view = find_view(peer, session_id);
  if (!view) co_return;
  auto id = ports_.fresh_id();
  if (!id) co_return;
  view->control = PendingControl{*id, ports_.now()};
  publish_view_changed(peer, session_id, *view);
  protocol::CodingStep request = protocol::CodingLeaseRequest{session_id};
  (void)co_await send_step(peer, std::move(request), *id);
}

void CodingService::release_coding_control(const DeviceId& peer, const std::string& session_id) {
  CodingView* view = find_view(peer, session_id);
  if (!view) return;
  view->wants_control = false;
  view->lease_until_ms.reset();
  view->control.reset();
  view->challenge.reset();
  // The computer's lease runs out by itself.
  publish_view_changed(peer, session_id, *view);
}

asio::awaitable<void> CodingService::prove_coding_lease(DeviceId peer, std::string session_id,
                                                        protocol::Digest32 nonce, base::Bytes signature) {
  CodingView* view = find_view(peer, session_id);
  if (!view || !view->control || !view->challenge || view->challenge->nonce != nonce) co_return;
  const protocol::Id16 op = view->control->id;
  protocol::CodingStep proof = protocol::CodingLeaseProof{std::move(session_id), nonce, std::move(signature)};
  (void)co_await send_step(peer, std::move(proof), op);
}

void CodingService::send_coding_input(const DeviceId& peer, const std::string& session_id, InputAction action) {
  const bool fits = std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Keys>)
          return !a.bytes.empty() && a.bytes.size() <= kMaxKeyBytes;
        else if constexpr (std::is_same_v<A, Prompt>)
          return !a.text.empty() && a.text.size() <= kMaxPromptBytes;
        else
          return true;
      },
      action);
  if (!fits) {
    ports_.error(ServiceError::invalid_input);
    return;
  }
  CodingView* view = find_view(peer, session_id);
  if (!view || view->pending.size() >= kPendingInputs) return;
  const uint64_t seq = view->next_seq++;
  view->pending.emplace(seq, action);
  // Dropped when the queue is full or closed; it stays pending for the next grant.
  if (controlling(*view, ports_.wall_ms()) && view->queue)
    (void)view->queue->try_send(Input{view->input_token, seq, std::move(action)});
}

// ---- The tick ----

asio::awaitable<void> CodingService::view_tick() {
  const auto now = ports_.now();
  const uint64_t now_ms = ports_.wall_ms();
  std::vector<ViewKey> reattach, ask;
  for (auto& [key, view] : views_) {
    // An attach request without an answer is repeated, also one a view sent to reconnect after its
    // stream ended: a single lost request (the computer's service was off, say) would otherwise
    // leave that view reconnecting for good.
    const bool waiting = view.state == ViewState::attaching || view.state == ViewState::reconnecting;
    const bool unanswered = waiting && !view.attached && now - view.attach_requested_at >= kAttachAnswer;
    const bool retry = view.retry_at && *view.retry_at <= now;
    if (unanswered || retry) reattach.push_back(key);
    if (view.control && now - view.control->at >= kControlAnswer) view.control.reset();
    if (controlling(view, now_ms)) continue;
    if (view.wants_control && !view.control && view.queue) ask.push_back(key);
  }
  for (const auto& key : reattach) {
    CodingView* view = find_view(key.first, key.second);
    auto attach_id = ports_.fresh_id();
    if (!view || !attach_id) continue;
    view->generation = ++attach_counter_;
    view->attach_id = *attach_id;
    view->attach_requested_at = now;
    view->attached = false;
    view->queue.reset();
    view->task.reset();
    view->lease_until_ms.reset();
    view->control.reset();
    view->challenge.reset();
    view->retry_at.reset();
    protocol::CodingStep attach = protocol::CodingAttach{key.second, view->from_offset};
    (void)co_await send_step(key.first, std::move(attach), *attach_id);
  }
  for (const auto& key : ask) {
    // A view re-attached above has no stream any more; the tick asks once it is back.
    CodingView* view = find_view(key.first, key.second);
    if (view && view->queue && !view->control) co_await request_control(key.first, key.second);
  }
  publish_sessions(false);
}

}  // namespace korvane::coding
