// The outbox task, its passes, planning and back-off.
#include <korvane/kernel/outbox.hpp>

#include <algorithm>
#include <limits>

namespace korvane::kernel {

namespace {

using Failure = storage::StorageFailure;

}  // namespace

asio::awaitable<bool> outbox_report(const OutboxContext& ctx, DeliveryOutcome outcome) {
  auto sender = ctx.outcomes;
  // Tried before any waiting, so an outcome that fits is queued even after the stop signal was
  // cancelled; only a full queue makes the caller wait.
  auto now = sender.try_send(outcome);
  if (now) co_return true;
  if (now.error() == async::ChannelError::Closed) co_return false;
  // The queue is full: wait for room, but not past the stop signal, so that stopping the outbox
  // never waits on a kernel that has stopped taking outcomes.
  auto send = sender.send(outcome);
  auto sent = co_await async::with_cancel(ctx.stop, std::move(send));
  // `sent` is empty when the stop signal ended the wait, and holds an error when the queue closed
  // during it; both give false.
  co_return sent && sent->has_value();
}

// A copy: deliveries may release conversations while a pass still plans with it, which is why
// `outbox_pass` checks the result of `add_waiter`.
std::set<Uuid> InFlightTable::keys() const {
  std::lock_guard lock(mu_);
  std::set<Uuid> out;
  for (const auto& [id, waiters] : entries_) out.insert(id);
  return out;
}

void InFlightTable::claim(const Uuid& conversation_id) {
  std::lock_guard lock(mu_);
  entries_[conversation_id].clear();
}

bool InFlightTable::add_waiter(const Uuid& conversation_id, const Uuid& message_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(conversation_id);
  if (it == entries_.end()) return false;
  it->second.push_back(message_id);
  return true;
}

// Taking the list and erasing the entry under one lock leaves no gap for a waiter: a message id is
// either in the list returned here or its `add_waiter` answers false.
std::vector<Uuid> InFlightTable::release(const Uuid& conversation_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(conversation_id);
  if (it == entries_.end()) return {};
  auto waiters = std::move(it->second);
  entries_.erase(it);
  return waiters;
}

int64_t saturating_add(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Only the upper end is held. The callers here pass a time of at least 0 and a positive wait, so
  // the sum cannot fall below the range.
  if (b > 0 && a > kMax - b) return kMax;
  return a + b;
}

int64_t back_off_delay_ms(uint32_t attempt_count) {
  // The shift stops at 6, which keeps it within the type's width for large counts. Count 5 gives
  // 32,000; count 6 and above give 64,000, cut to 60,000 below.
  int64_t delay = int64_t{1000} << std::min<uint32_t>(attempt_count, 6);
  return std::min(delay, kBackOffCapMs);
}

int64_t next_attempt_ms(int64_t now_ms, const StoredOutboxEntry& entry) {
  // With now 100,000 and three earlier failures the wait is 8,000, giving 108,000; an entry
  // expiring at 105,000 gets 105,000 instead.
  return std::min(entry.expires_at_ms, saturating_add(now_ms, back_off_delay_ms(entry.attempt_count)));
}

// Held at 0 because callers cast the value to unsigned for decoding and sending, where a negative
// time would become a huge one.
int64_t OutboxContext::now_ms() const { return std::max<int64_t>(time->clock().now_ms(), 0); }

OutboxPlan plan_outbox_pass(const std::vector<StoredOutboxEntry>& due, const std::set<Uuid>& in_flight,
                            int64_t now_ms) {
  OutboxPlan plan;
  std::vector<DeliveryGroup> groups;
  for (const auto& entry : due) {
    auto envelope = wire::decode_envelope(entry.envelope, static_cast<uint64_t>(std::max<int64_t>(now_ms, 0)),
                                          wire::kMaxCiphertextKernel);
    if (!envelope) {
      plan.rejected.emplace_back(entry, CoreErrorCode::storage);
      continue;
    }
    if (envelope->recipient.kind != wire::Recipient::Kind::conversation) {
      plan.rejected.emplace_back(entry, CoreErrorCode::invalid_input);
      continue;
    }
    const Uuid& conversation = envelope->recipient.id;
    // A second group for this conversation would run two deliveries side by side, losing the entry
    // order, and its claim would clear the waiters already listed.
    if (in_flight.contains(conversation)) {
      plan.waiting.emplace_back(conversation, entry.message_id);
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const DeliveryGroup& g) { return g.conversation_id == conversation; });
    if (group == groups.end()) {
      // Groups stand in the order of their first due entry, so the conversations that come first
      // in the due list get the free slots.
      groups.push_back(DeliveryGroup{conversation, {}});
      group = std::prev(groups.end());
    }
    group->entries.push_back(entry);
  }
  // The comparison keeps the unsigned subtraction from wrapping. With three conversations in
  // flight and three new groups, one slot is free: the first group is delivered, the other two are
  // deferred whole.
  size_t free_slots = in_flight.size() >= kDeliverySlots ? 0 : kDeliverySlots - in_flight.size();
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i < free_slots) {
      plan.groups.push_back(std::move(groups[i]));
    } else {
      for (const auto& entry : groups[i].entries) plan.deferred.push_back(entry.message_id);
    }
  }
  return plan;
}

asio::awaitable<OutboxStep> outbox_storage_failure(const OutboxContext& ctx, storage::StorageFailure failure) {
  if (failure == Failure::Unavailable) {
    auto outcome = DeliveryOutcome::failure_of(DeliveryOutcome::Kind::fatal_failure, CoreErrorCode::not_initialized);
    (void)co_await outbox_report(ctx, outcome);
    co_return OutboxStep::end();
  }
  co_return OutboxStep::failed(storage_error_code(failure));
}

asio::awaitable<OutboxStep> outbox_back_off(const OutboxContext& ctx, int64_t now_ms, const StoredOutboxEntry& entry,
                                            std::optional<CoreErrorCode> code) {
  // A group backed off for a busy or timed-out transport comes without a code and reports nothing.
  // The report goes out before the attempt is recorded, so a failing store cannot swallow it.
  if (code && entry.attempt_count == 0) {
    auto outcome = DeliveryOutcome::failure_of(DeliveryOutcome::Kind::delivery_failure, *code);
    if (!co_await outbox_report(ctx, outcome)) co_return OutboxStep::end();
  }
  int64_t next = next_attempt_ms(now_ms, entry);
  auto recorded = co_await storage_owner::record_outbox_attempt(ctx.storage, entry.message_id, next);
  if (!recorded) co_return co_await outbox_storage_failure(ctx, recorded.error());
  co_return OutboxStep::ok();
}

namespace {

// Moves the listed entries to `at_ms`; a failure is the pass's end.
asio::awaitable<std::optional<OutboxStep>> reschedule(const OutboxContext& ctx, std::vector<Uuid> ids, int64_t at_ms) {
  if (ids.empty()) co_return std::nullopt;
  auto moved = co_await storage_owner::reschedule_outbox_entry(ctx.storage, std::move(ids), at_ms);
  if (!moved) co_return co_await outbox_storage_failure(ctx, moved.error());
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<OutboxStep> outbox_pass(const OutboxContext& ctx) {
  // One reading serves the whole pass, so every new due time in it counts from the same moment.
  const int64_t now = ctx.now_ms();
  auto due = co_await storage_owner::list_due_outbox_entries(ctx.storage, now, kPassEntryLimit);
  if (!due) co_return co_await outbox_storage_failure(ctx, due.error());
  auto plan = plan_outbox_pass(*due, ctx.in_flight->keys(), now);

  for (const auto& [entry, code] : plan.rejected) {
    auto step = co_await outbox_back_off(ctx, now, entry, code);
    // Stopping early leaves the remaining due entries as they were, for a later pass to list
    // again.
    if (step.kind != OutboxStep::Kind::ok) co_return step;
  }

  std::vector<Uuid> waiting_ids;
  for (const auto& [conversation, message] : plan.waiting) waiting_ids.push_back(message);
  // Moved before they enter the table: in the other order a delivery could end in between and make
  // them due, and this move would then push them out by the full wait.
  if (auto end = co_await reschedule(ctx, std::move(waiting_ids), saturating_add(now, kWaiterMs))) co_return *end;
  // A delivery that ended since the table was read has already made its waiters due; an entry
  // that missed it would sit out the whole wait, so it is made due again here.
  std::vector<Uuid> missed;
  for (const auto& [conversation, message] : plan.waiting)
    if (!ctx.in_flight->add_waiter(conversation, message)) missed.push_back(message);
  if (auto end = co_await reschedule(ctx, std::move(missed), now)) co_return *end;

  if (auto end = co_await reschedule(ctx, plan.deferred, saturating_add(now, kDeferMs))) co_return *end;

  auto executor = co_await asio::this_coro::executor;
  for (auto& group : plan.groups) {
    std::vector<Uuid> ids;
    for (const auto& entry : group.entries) ids.push_back(entry.message_id);
    // The lease comes before the claim, so a failed reschedule leaves no conversation claimed
    // without a delivery to release it. If a delivery outlasts the lease, its entries come up due
    // again but are sorted as waiting while the conversation is in the table.
    if (auto end = co_await reschedule(ctx, std::move(ids), saturating_add(now, kLeaseMs))) co_return *end;
    // Claimed before the task is spawned, because the delivery's own release must find the entry;
    // a claim made after that release would hold the slot for good.
    ctx.in_flight->claim(group.conversation_id);
    (void)async::spawn(executor, outbox_delivery(ctx, std::move(group)));
  }
  co_return OutboxStep::ok();
}

namespace {

// Ticks every 500 ms from its start on the given time; a tick the task has not taken yet is not
// doubled, and ticks missed while the clock jumped are skipped.
asio::awaitable<void> pass_ticker(core::Time& time, async::mpsc::Sender<int> ticks) {
  // The first sleep ends at once, so the first pass runs at the start and not 500 ms later.
  auto next = time.now();
  for (;;) {
    co_await time.sleep_until(next);
    // A full channel means a tick is still untaken, which is enough; only a closed one ends the
    // ticker.
    if (auto sent = ticks.try_send(0); !sent && sent.error() == async::ChannelError::Closed) co_return;
    next += kPassInterval;
    auto now = time.now();
    // Keeps to the 500 ms grid: with `next` at 1,000 and now at 2,300, three intervals are added
    // and the next tick is at 2,500.
    if (next <= now) next += ((now - next) / kPassInterval + 1) * kPassInterval;
  }
}

asio::awaitable<void> outbox_task(OutboxContext ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto [tick_tx, tick_rx] = async::mpsc::channel<int>(1);
  auto ticker = async::spawn(executor, pass_ticker(*ctx.time, std::move(tick_tx)));
  // Aborts the ticker on every way out of the loop below.
  struct StopTicker {
    async::JoinHandle<void>& handle;
    ~StopTicker() { handle.abort(); }
  } stop_ticker{ticker};

  auto changes = ctx.transport.peers_changed;
  bool changes_open = true;
  std::optional<core::Instant> last_purge;
  bool failure_reported = false;

  for (;;) {
    // Once the change source has closed it is left out of the select; otherwise it would be ready
    // each time and the loop would spin.
    auto change = async::when(changes_open, changes);
    // Between passes this is where the stop signal is noticed; a pass under way is not cut short,
    // except while it waits on a full outcome queue.
    auto woken = co_await async::select(ctx.stop, change, tick_rx);
    if (woken.index() == 0) co_return;
    if (woken.index() == 1) {
      if (!std::get<1>(woken)) {
        changes_open = false;
        continue;
      }
      (void)co_await storage_owner::make_outbox_due_now(ctx.storage, ctx.now_ms());
      // No pass runs here: the entries made due are picked up at the next tick.
      continue;
    }
    if (!std::get<2>(woken)) co_return;  // the ticker is gone

    auto mono = ctx.time->now();
    if (!last_purge || mono - *last_purge >= kPurgeInterval) {
      // Set before the purge and whatever its result, so a failed purge is tried again only after
      // a full interval. The first tick always purges.
      last_purge = mono;
      (void)co_await storage_owner::purge_expired_outbox(ctx.storage, ctx.now_ms());
    }
    auto step = co_await outbox_pass(ctx);
    switch (step.kind) {
      case OutboxStep::Kind::ok:
        // A good pass ends the run of failures, so the next failing pass is reported again.
        failure_reported = false;
        break;
      case OutboxStep::Kind::failed:
        if (!failure_reported) {
          failure_reported = true;
          auto outcome = DeliveryOutcome::failure_of(DeliveryOutcome::Kind::pass_failure, step.code);
          if (!co_await outbox_report(ctx, outcome)) co_return;
        }
        break;
      case OutboxStep::Kind::end:
        co_return;
    }
  }
}

}  // namespace

// The context keeps a pointer to `time`, and delivery tasks copy it, so `time` must outlive them
// too, not just the outbox task that `outbox_stop` waits for.
OutboxTask outbox_start(const asio::any_io_executor& executor, storage::StorageOwner storage,
                          transport_quic::TransportHandle transport, core::Time& time) {
  auto [outcome_tx, outcome_rx] = async::mpsc::channel<DeliveryOutcome>(kOutcomeQueueCapacity);
  async::CancelToken stop;
  OutboxContext ctx{std::move(storage), std::move(transport), std::move(outcome_tx),
                    std::make_shared<InFlightTable>(), stop, &time};
  auto task = async::spawn(executor, outbox_task(std::move(ctx)));
  return OutboxTask{std::move(outcome_rx), std::move(stop), std::move(task)};
}

asio::awaitable<void> outbox_stop(OutboxTask handle) {
  // Cancelling first frees a task that waits on a full outcome queue, which nobody may be reading
  // any more; without it the join could wait forever.
  handle.stop.cancel();
  (void)co_await handle.task.join();
}

}  // namespace korvane::kernel
