// Coroutine synchronisation: a FIFO mutex with try-lock, a counting semaphore and a
// notify-all that cannot lose a wake-up. Waiting never blocks a thread; waiters are
// resumed on their own executors and honour cancellation (TaskHandle::abort).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "base/runtime.h"

namespace bv {
namespace detail {

// One suspended coroutine, completed at most once by whoever removes it from its list.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
};

template <typename Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_, Runtime::get().async_pool().get_executor());
    asio::post(ex, [h = std::move(handler_), ec]() mutable { h(ec); });
  }

 private:
  Handler handler_;
};

// A list of waiters under one std::mutex, shared by the primitives below.
class WaitList {
 public:
  // Under the list's mutex: `ready()` decides whether the caller proceeds at once;
  // otherwise it is queued until `wake_one`/`wake_all` or cancellation.
  template <typename Ready, typename CompletionToken>
  auto async_wait(Ready ready, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [this, ready = std::move(ready)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          using H = std::decay_t<decltype(handler)>;
          auto waiter = std::make_shared<HandlerWaiter<H>>(std::move(handler));
          {
            std::lock_guard lk(mutex_);
            if (!ready()) {
              waiters_.push_back(waiter);
              if (slot.is_connected()) {
                slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                  if (auto w = weak.lock(); w && remove(w)) w->complete(asio::error::operation_aborted);
                });
              }
              return;
            }
          }
          waiter->complete({});
        },
        token);
  }

  std::mutex& mutex() { return mutex_; }
  // Caller holds mutex(): pops the first waiter (nullptr when none).
  std::shared_ptr<Waiter> pop_front_locked();
  std::size_t size_locked() const { return waiters_.size(); }
  // Caller holds mutex(): takes every waiter.
  std::deque<std::shared_ptr<Waiter>> take_all_locked();

 private:
  bool remove(const std::shared_ptr<Waiter>& w);
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// FIFO mutual exclusion for coroutines; no data, as the locks of the state records.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked();
  // Coroutines queued for the lock.
  std::size_t waiting();

 private:
  void unlock();
  detail::WaitList list_;
  bool locked_ = false;  // under list_.mutex()
};

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_ != nullptr) std::exchange(s_, nullptr)->release_one();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  Task<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available();

 private:
  void release_one();
  detail::WaitList list_;
  std::size_t available_;  // under list_.mutex()
};

// Wake-all notification. A waiter takes a ticket (`epoch()`) before it checks its
// condition and waits with that ticket; a notify_all in between is never lost.
class Notify {
 public:
  std::uint64_t epoch();
  void notify_all();
  // Returns at once when a notify_all happened since `ticket` was taken.
  Task<void> wait(std::uint64_t ticket);
  // True when notified, false when `timeout` passed first.
  Task<bool> wait_for(std::uint64_t ticket, std::chrono::steady_clock::duration timeout);

 private:
  detail::WaitList list_;
  std::uint64_t epoch_ = 0;  // under list_.mutex()
};

}  // namespace bv
