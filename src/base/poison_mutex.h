// A mutex around a value that becomes poisoned when a holder leaves by an exception:
// the value may be half-changed, so later lockers get the fixed poisoned text of
// their lock instead of the value ("db lock poisoned" and the like).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace bv {

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonMutex(std::string poisoned_text, Args&&... args)
      : poisoned_text_(std::move(poisoned_text)), value_(std::forward<Args>(args)...) {}

  // Waits for the lock; throws bv::Error(poisoned text) when poisoned.
  Guard lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) throw Error(poisoned_text_);
    return Guard(this, std::move(lk));
  }

  // For a value no failed holder can leave half-changed: the lock even when poisoned.
  Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  // Nothing when the lock is held elsewhere; throws when poisoned.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) throw Error(poisoned_text_);
    return Guard(this, std::move(lk));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const std::string& poisoned_text() const { return poisoned_text_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::string poisoned_text_;
  T value_;
};

}  // namespace bv
