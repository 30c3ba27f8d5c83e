/*
 * Cancellation state shared by tokens and linked from parent to child. child() and on_cancel() add
 * entries under the state's mutex; cancel() sets the flag once, takes both lists out and works
 * through them unlocked, so cancellation spreads downwards only.
 */
#include <async/cancel.hpp>

#include <algorithm>

namespace async {

CancelToken::CancelToken() : st_(std::make_shared<detail::CancelState>()) {}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<detail::CancelState>();
  std::lock_guard lock(st_->mu);
  if (st_->cancelled) {
    child->cancelled = true;
  } else {
    // Children are held weakly, so expired entries pile up until a sweep. Doubling the survivors
    // keeps sweeps rare: 40 left put the next one at 80, 3 left put it at 16.
    auto& kids = st_->children;
    if (kids.size() >= st_->prune_at) {
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
      st_->prune_at = std::max<std::size_t>(16, kids.size() * 2);
    }
    kids.push_back(child);
  }
  return CancelToken(std::move(child));
}

void CancelToken::cancel() const {
  std::vector<std::weak_ptr<detail::CancelState>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(st_->mu);
    if (st_->cancelled) return;
    st_->cancelled = true;
    st_->waiters.wake_all();
    children.swap(st_->children);
    callbacks.swap(st_->callbacks);
  }
  // Runs unlocked because a callback may use this same token, and std::mutex is not recursive.
  for (auto& [id, f] : callbacks) f();
  for (auto& w : children) {
    if (auto c = w.lock()) CancelToken(std::move(c)).cancel();
  }
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(st_->mu);
  return st_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard lock(st_->mu);
    if (!st_->cancelled) {
      auto id = st_->next_callback++;
      st_->callbacks.emplace_back(id, std::move(f));
      return Registration(st_, id);
    }
  }
  f();
  return Registration();
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
  }
  return *this;
}

void CancelToken::Registration::reset() {
  auto st = st_.lock();
  st_.reset();
  if (!st) return;
  // Declared before the lock, so destroyed after it is released: destroying the callback's
  // captures may re-enter this token.
  std::function<void()> dropped;
  std::lock_guard lock(st->mu);
  auto& cbs = st->callbacks;
  auto it = std::find_if(cbs.begin(), cbs.end(), [this](const auto& e) { return e.first == id_; });
  if (it != cbs.end()) {
    dropped = std::move(it->second);
    cbs.erase(it);
  }
}

}  // namespace async
