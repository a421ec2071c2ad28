#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "base/async_sync.h"
#include "base/runtime.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine to its end on the runtime and returns its value.
template <typename T>
T run(Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  spawn_detached(
      [](Task<T> t, std::promise<T>& out) -> Task<void> {
        try {
          out.set_value(co_await std::move(t));
        } catch (...) {
          out.set_exception(std::current_exception());
        }
      }(std::move(task), p),
      "test");
  return f.get();
}

TEST(RuntimeTest, BlockingWorkResultsAndFailures) {
  EXPECT_EQ(run(await_task_result("sum", [] { return 2 + 3; })), 5);
  try {
    run(await_task_result("io", []() -> int { fail_text("Datei fehlt"); }));
    FAIL();
  } catch (const TaskJoinError&) {
    FAIL() << "a work failure is not a join error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Datei fehlt");
  }
  try {
    run(await_task_result("parser", []() -> int { throw std::out_of_range("bad index"); }));
    FAIL();
  } catch (const TaskJoinError& e) {
    EXPECT_EQ(e.kind(), TaskJoinError::Kind::panicked);
    EXPECT_EQ(join_error_to_text(e), "task parser panicked");
  }
  EXPECT_EQ(TaskJoinError(TaskJoinError::Kind::cancelled, "sync").message(), "task sync was cancelled");
}

TEST(AsyncMutexTest, FifoAndTryLock) {
  auto m = std::make_shared<AsyncMutex>();
  auto held = m->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(m->try_lock().has_value());
  std::vector<int> order;
  std::mutex order_mutex;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    spawn_detached(
        [](std::shared_ptr<AsyncMutex> mx, int i, std::vector<int>& order, std::mutex& om,
           std::atomic<int>& done) -> Task<void> {
          auto g = co_await mx->lock();
          {
            std::lock_guard lk(om);
            order.push_back(i);
          }
          done.fetch_add(1);
        }(m, i, order, order_mutex, done),
        "locker");
    // Each waiter queues before the next is spawned, so FIFO order is observable.
    while (m->waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  held->release();
  while (done.load() < 5) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m->is_locked());
}

TEST(AsyncMutexTest, ExcludesUnderContention) {
  auto m = std::make_shared<AsyncMutex>();
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    spawn_detached(
        [](std::shared_ptr<AsyncMutex> mx, std::atomic<int>& in, std::atomic<int>& mx_in,
           std::atomic<int>& d) -> Task<void> {
          auto g = co_await mx->lock();
          const int now = in.fetch_add(1) + 1;
          int prev = mx_in.load();
          while (now > prev && !mx_in.compare_exchange_weak(prev, now)) {
          }
          co_await sleep_for(50us);
          in.fetch_sub(1);
          d.fetch_add(1);
        }(m, inside, max_inside, done),
        "contender");
  }
  while (done.load() < 200) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncSemaphoreTest, BoundsConcurrency) {
  auto s = std::make_shared<AsyncSemaphore>(3);
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  for (int i = 0; i < 60; ++i) {
    spawn_detached(
        [](std::shared_ptr<AsyncSemaphore> sem, std::atomic<int>& in, std::atomic<int>& mx_in,
           std::atomic<int>& d) -> Task<void> {
          auto permit = co_await sem->acquire();
          const int now = in.fetch_add(1) + 1;
          int prev = mx_in.load();
          while (now > prev && !mx_in.compare_exchange_weak(prev, now)) {
          }
          co_await sleep_for(200us);
          in.fetch_sub(1);
          d.fetch_add(1);
        }(s, inside, max_inside, done),
        "permit");
  }
  while (done.load() < 60) std::this_thread::sleep_for(1ms);
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(s->available(), 3u);
}

TEST(NotifyTest, NoLostWakeUpBetweenTicketAndWait) {
  // The notification lands after the ticket and before the wait: the wait returns.
  Notify n;
  const auto ticket = n.epoch();
  n.notify_all();
  EXPECT_TRUE(run(n.wait_for(ticket, 10s)));
}

TEST(NotifyTest, WakesEveryWaiterAndTimesOut) {
  auto n = std::make_shared<Notify>();
  EXPECT_FALSE(run(n->wait_for(n->epoch(), 20ms)));
  std::atomic<int> woken{0};
  const auto ticket = n->epoch();
  for (int i = 0; i < 10; ++i) {
    spawn_detached(
        [](std::shared_ptr<Notify> nt, std::uint64_t t, std::atomic<int>& w) -> Task<void> {
          if (co_await nt->wait_for(t, 30s)) w.fetch_add(1);
        }(n, ticket, woken),
        "waiter");
  }
  std::this_thread::sleep_for(20ms);
  n->notify_all();
  while (woken.load() < 10) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), 10);
}

TEST(TaskHandleTest, AbortEndsAWaitingTask) {
  auto n = std::make_shared<Notify>();
  std::atomic<bool> passed_wait{false};
  auto handle = spawn_abortable(
      [](std::shared_ptr<Notify> nt, std::atomic<bool>& passed) -> Task<void> {
        co_await nt->wait(nt->epoch());
        passed = true;
      }(n, passed_wait),
      "abortable");
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  while (!handle.is_finished()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(passed_wait.load());
  auto sleeper = spawn_abortable(sleep_for(60s), "sleeper");
  sleeper.abort();
  while (!sleeper.is_finished()) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace bv
