// System time and the fake time of tests.
#include <korvane/core/time.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/post.hpp>

#include <algorithm>

namespace korvane::core {

namespace {

// Lets a coroutine wait for an instant, either on the real clock or on a clock that a test moves
// by hand. With the fake one, sleep_until parks the coroutine on a timer that does not expire by
// itself and lists it in sleepers_. advance then moves the clock, marks the sleepers that are due
// and cancels their timers, which resumes them. The list and the woken flags are shared under mu_.
class SystemTime final : public Time {
 public:
  const base::Clock& clock() const override { return base::system_clock(); }
  asio::awaitable<void> sleep_until(Instant when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Time& system_time() {
  // Never destroyed: the threads of a core still running while the process exits keep reading
  // it through the destruction of the static objects.
  static SystemTime* t = new SystemTime;
  return *t;
}

struct FakeTime::Sleeper {
  Instant when;
  std::shared_ptr<asio::steady_timer> timer;
  bool woken = false;  // guarded by FakeTime::mu_
};

FakeTime::~FakeTime() = default;

asio::awaitable<void> FakeTime::sleep_until(Instant when) {
  auto ex = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->when = when;
  sleeper->timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the listing below: an advance between the two would miss this
    // sleeper and leave it waiting.
    if (clock_.monotonic() >= when) co_return;
    sleepers_.push_back(sleeper);
  }
  struct Unregister {
    FakeTime* self;
    std::shared_ptr<Sleeper> s;
    // Runs on return, on a throw and when a suspended coroutine is destroyed, so the FakeTime must
    // outlive its sleepers. The lock of the woken check is released before this one is taken.
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      std::erase(self->sleepers_, s);
    }
  } unregister{this, sleeper};
  for (;;) {
    std::error_code ec;
    co_await sleeper->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mu_);
      if (sleeper->woken) co_return;
    }
    // Not woken by the clock: the wait itself was cancelled.
    if (ec == asio::error::operation_aborted) throw asio::system_error(asio::error::operation_aborted);
  }
}

void FakeTime::advance(std::chrono::milliseconds d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    clock_.advance(d);
    auto now = clock_.monotonic();
    for (auto& s : sleepers_) {
      // A woken entry stays listed until its coroutine resumes; the flag keeps a second advance
      // from waking it again.
      if (!s->woken && s->when <= now) {
        s->woken = true;
        due.push_back(s);
      }
    }
  }
  for (auto& s : due) {
    auto timer = s->timer;
    // The cancel runs on the timer's executor, not in the thread that calls advance. The captured
    // copy keeps the timer alive if its sleeper has gone by then.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

size_t FakeTime::sleepers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& s : sleepers_) n += s->woken ? 0 : 1;
  return n;
}

std::vector<Instant> FakeTime::deadlines() const {
  std::vector<Instant> out;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sleepers_)
      if (!s->woken) out.push_back(s->when);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvane::core
