#include "base/runtime.h"

#include <algorithm>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include "base/log.h"

namespace bv {
namespace {

std::size_t async_thread_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

void log_escaped_exception(std::string_view name, std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // aborted on purpose
    logger().error("task {} failed: {}", name, e.what());
  } catch (const std::exception& e) {
    logger().error("task {} failed: {}", name, e.what());
  } catch (...) {
    logger().error("task {} failed with an unknown exception", name);
  }
}

}  // namespace

Runtime::Runtime() : async_pool_(async_thread_count()), blocking_pool_(kBlockingThreads) {}

Runtime& Runtime::get() {
  // Never destroyed: detached tasks may still run while statics are torn down.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::shutdown() {
  async_pool_.stop();
  blocking_pool_.stop();
  async_pool_.join();
  blocking_pool_.join();
}

TaskJoinError::TaskJoinError(Kind kind, std::string_view task_name)
    : Error(kind == Kind::panicked ? fmt::format("task {} panicked", task_name)
                                   : fmt::format("task {} was cancelled", task_name)),
      kind_(kind) {}

std::string join_error_to_text(const TaskJoinError& e) { return e.message(); }

void spawn_detached(Task<void> task, std::string_view name) {
  asio::co_spawn(Runtime::get().new_strand(), std::move(task),
                 [n = std::string(name)](std::exception_ptr ep) { log_escaped_exception(n, ep); });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return state_ == nullptr || state_->finished.load(); }

TaskHandle spawn_abortable(Task<void> task, std::string_view name) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  handle.state_->strand = Runtime::get().new_strand();
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, n = std::string(name)](std::exception_ptr ep) {
                   state->finished.store(true);
                   log_escaped_exception(n, ep);
                 }));
  return handle;
}

}  // namespace bv
