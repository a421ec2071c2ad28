#include "base/async_sync.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

namespace bv {
namespace detail {

std::shared_ptr<Waiter> WaitList::pop_front_locked() {
  if (waiters_.empty()) return nullptr;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  return w;
}

std::deque<std::shared_ptr<Waiter>> WaitList::take_all_locked() { return std::exchange(waiters_, {}); }

bool WaitList::remove(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lk(mutex_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

}  // namespace detail

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // Ownership passes to a woken waiter directly, so `locked_` stays true for it.
  co_await list_.async_wait(
      [this] {
        if (locked_) return false;
        locked_ = true;
        return true;
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(list_.mutex());
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() {
  std::lock_guard lk(list_.mutex());
  return locked_;
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lk(list_.mutex());
  return list_.size_locked();
}

void AsyncMutex::unlock() {
  std::shared_ptr<detail::Waiter> next;
  {
    std::lock_guard lk(list_.mutex());
    next = list_.pop_front_locked();
    if (!next) locked_ = false;
  }
  if (next) next->complete({});
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await list_.async_wait(
      [this] {
        if (available_ == 0) return false;
        --available_;
        return true;
      },
      asio::use_awaitable);
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lk(list_.mutex());
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() {
  std::lock_guard lk(list_.mutex());
  return available_;
}

void AsyncSemaphore::release_one() {
  std::shared_ptr<detail::Waiter> next;
  {
    std::lock_guard lk(list_.mutex());
    next = list_.pop_front_locked();
    if (!next) ++available_;
  }
  if (next) next->complete({});
}

std::uint64_t Notify::epoch() {
  std::lock_guard lk(list_.mutex());
  return epoch_;
}

void Notify::notify_all() {
  std::deque<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lk(list_.mutex());
    ++epoch_;
    woken = list_.take_all_locked();
  }
  for (auto& w : woken) w->complete({});
}

Task<void> Notify::wait(std::uint64_t ticket) {
  co_await list_.async_wait([this, ticket] { return epoch_ != ticket; }, asio::use_awaitable);
}

Task<bool> Notify::wait_for(std::uint64_t ticket, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (wait(ticket) || sleep_for(timeout));
  co_return first.index() == 0;
}

}  // namespace bv
