// The asynchronous runtime: coroutines (asio::awaitable) on a multi-thread pool, and
// a separate bounded pool for blocking work (database, files, dialogs, heavy crypto).
// Blocking work never runs on the async threads; async threads never wait on it
// except through run_blocking. Every spawned coroutine runs on a strand of its own,
// so its resumptions never overlap and cancellation is delivered safely.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"

namespace bv {

template <typename T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // The process' runtime, started on first use.
  static Runtime& get();

  asio::thread_pool& async_pool() { return async_pool_; }
  asio::thread_pool& blocking_pool() { return blocking_pool_; }
  // A fresh strand on the async pool.
  asio::any_io_executor new_strand() { return asio::make_strand(async_pool_.get_executor()); }

  // Stops both pools and joins their threads; pending work is dropped.
  void shutdown();

  static constexpr std::size_t kBlockingThreads = 16;

 private:
  Runtime();
  asio::thread_pool async_pool_;
  asio::thread_pool blocking_pool_;
};

// A blocking task that did not finish normally: it panicked (threw something that is
// not a bv::Error) or was cancelled. Its message is join_error_to_text's text.
class TaskJoinError : public Error {
 public:
  enum class Kind { panicked, cancelled };
  TaskJoinError(Kind kind, std::string_view task_name);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// "task {name} panicked" or "task {name} was cancelled".
std::string join_error_to_text(const TaskJoinError& e);

// Spawns a coroutine detached on its own strand; nobody awaits it. An exception that
// escapes it is logged as a fault.
void spawn_detached(Task<void> task, std::string_view name);

namespace runtime_detail {
// The coroutine that runs on the blocking pool. It is a function, not a lambda, and
// it is created outside any co_await expression: g++ 12 destroys class-type
// temporaries of a co_await expression twice (a capturing lambda among them).
template <typename F>
Task<std::invoke_result_t<F>> run_blocking_work(std::string name, F work) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      work();
      co_return;
    } else {
      co_return work();
    }
  } catch (const Error&) {
    throw;
  } catch (...) {
    throw TaskJoinError(TaskJoinError::Kind::panicked, name);
  }
}
}  // namespace runtime_detail

// Runs `work` on the blocking pool and resumes the caller on its own executor with
// the result. A bv::Error thrown by `work` is rethrown unchanged (the work's own
// failure); any other exception becomes TaskJoinError(panicked).
// g++ 12: a lambda that captures anything with a destructor must be named and moved
// in (`auto work = [db] {...}; co_await await_task_result("x", std::move(work));`);
// written inline inside the co_await it is destroyed twice.
template <typename F>
Task<std::invoke_result_t<F>> await_task_result(std::string_view task_name, F work) {
  return asio::co_spawn(Runtime::get().blocking_pool().get_executor(),
                        runtime_detail::run_blocking_work(std::string(task_name), std::move(work)),
                        asio::use_awaitable);
}

// Sleeps on a timer of the caller's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A task that can be aborted from any thread. Abort delivers terminal cancellation
// at the task's current or next suspension point; is_finished turns true when the
// coroutine has ended for any reason.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool is_finished() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_abortable(Task<void> task, std::string_view name);
  struct State {
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
};

TaskHandle spawn_abortable(Task<void> task, std::string_view name);

}  // namespace bv
