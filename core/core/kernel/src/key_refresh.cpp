// The key-refresh walk and the task loop around it.
#include <korvane/kernel/key_refresh.hpp>

#include <async/mpsc.hpp>
#include <async/select.hpp>

#include <algorithm>
#include <limits>

namespace korvane::kernel {
namespace {

// Tests against max - b before adding, so the sum never wraps. A wrapped sum would be a small
// number and would make a refresh look due at once.
uint64_t plus_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A clock set before the epoch counts as 0. Cast directly, a negative value would become a huge
// unsigned time and every interval would seem to have passed.
uint64_t wall_ms(const core::Time& time) {
  auto ms = time.clock().now_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool contains(const std::vector<DeviceId>& set, const DeviceId& d) { return std::find(set.begin(), set.end(), d) != set.end(); }

// Settles a refresh whose message was already queued, by asking the worker first and the outbox
// second. While the worker still holds it pending, a missing outbox entry discards it, a sent
// entry completes it, and an unsent entry changes nothing, so a later walk asks again.
asio::awaitable<void> follow_up(KeyRefreshPorts& ports, Id16 conversation, Id16 message, uint64_t now) {
  auto pending = co_await ports.refresh_pending(conversation);
  if (pending && *pending) {
    auto sent = co_await ports.outbox_entry_sent(message);
    if (!sent) co_return;
    if (!*sent) {
      co_await ports.refresh_gone(conversation, now);
    } else if (**sent) {
      co_await ports.refresh_sent(conversation, now);
    }
    co_return;
  }
  co_await ports.save_finished(conversation, now);
}

}  // namespace

asio::awaitable<void> walk_key_refresh(const KeyRefreshInputs& in) {
  auto& ports = *in.ports;
  auto conversations = co_await ports.peer_conversations();
  if (!conversations) co_return;
  // Fetched when the first due conversation needs them and then reused for the rest of the walk. A
  // failed fetch is kept as an empty list, so it is not repeated and no peer passes the check
  // until the next walk.
  std::optional<std::vector<DeviceId>> round_peers, connected;
  for (const auto& [peer, conversation] : *conversations) {
    const uint64_t now = wall_ms(*in.time);
    auto record = co_await ports.load_refresh_record(conversation);
    if (!record) continue;
    if (*record && (*record)->pending_message) {
      co_await follow_up(ports, conversation, *(*record)->pending_message, now);
      continue;
    }
    // The interval runs from the last finished refresh or, before there has been one, from the
    // creation of the conversation.
    uint64_t since = 0;
    if (*record && (*record)->finished_at_ms) {
      since = *(*record)->finished_at_ms;
    } else {
      auto created = co_await ports.conversation_created_at(conversation);
      if (!created || !*created) continue;
      since = **created;
    }
    if (now < plus_saturating(since, key_refresh_interval_ms)) continue;
    // Due: started only by the smaller device, with the switch on, for a connected round peer.
    if (!in.switch_on || !in.switch_on()) continue;
    // Both ends of a conversation may run this walk. The strict order lets one of the two start,
    // so they do not both refresh at the same time.
    if (!std::lexicographical_compare(in.self.begin(), in.self.end(), peer.begin(), peer.end())) continue;
    if (!round_peers) {
      auto listed = co_await ports.list_round_peers();
      round_peers = listed ? std::move(*listed) : std::vector<DeviceId>{};
    }
    if (!contains(*round_peers, peer)) continue;
    if (!connected) {
      auto listed = co_await ports.connected_peers();
      connected = listed ? std::move(*listed) : std::vector<DeviceId>{};
    }
    if (!contains(*connected, peer)) continue;
    co_await ports.start_refresh(conversation, now, plus_saturating(now, key_refresh_interval_ms));
  }
}

namespace {

asio::awaitable<void> run_key_refresh(KeyRefreshInputs in, async::mpsc::Receiver<int> wakes, async::CancelToken stop) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    co_await walk_key_refresh(in);
    auto pause = in.time->now() + key_refresh_walk_pause;
    // The clock and the deadline are parameters, so the coroutine frame holds its own copies and
    // needs nothing from the lambda object.
    auto sleeper = [](core::Time* time, core::Instant when) -> asio::awaitable<void> { co_await time->sleep_until(when); };
    auto timer = async::spawn(executor, sleeper(in.time, pause));
    // The index follows the argument order: 0 is stop, 1 is a wake, 2 is the timer. A wake or the
    // timer leads to another walk.
    auto got = co_await async::select_fair(stop, wakes, timer);
    timer.abort();
    if (got.index() == 0) co_return;
    if (got.index() == 1 && !std::get<1>(got)) co_return;  // the waking side is gone
  }
}

asio::awaitable<void> stop_task(async::CancelToken stop, std::shared_ptr<async::JoinHandle<void>> task) {
  // The cancel must come before the join, because the loop does not end by itself while the waking
  // side lives.
  stop.cancel();
  (void)co_await task->join();
}

}  // namespace

KeyRefreshTask start_key_refresh_task(const asio::any_io_executor& executor, KeyRefreshInputs in) {
  // One slot is enough: a walk covers all conversations, so a wake that finds the slot full can be
  // dropped by try_send.
  auto [wake_tx, wake_rx] = async::mpsc::channel<int>(1);
  async::CancelToken stop;
  auto task = std::make_shared<async::JoinHandle<void>>(
      async::spawn(executor, run_key_refresh(std::move(in), std::move(wake_rx), stop)));
  auto sender = std::make_shared<async::mpsc::Sender<int>>(std::move(wake_tx));
  KeyRefreshTask out;
  out.wake = [sender] { (void)sender->try_send(0); };
  out.stop = [stop, task] { return stop_task(stop, task); };
  return out;
}

}  // namespace korvane::kernel
