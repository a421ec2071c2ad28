#include <gtest/gtest.h>

#include <stdexcept>

#include "base/runtime.h"
#include "support/run_task.h"

namespace bv {
namespace {

// Counts its live copies, so a copy destroyed twice shows as a negative count.
struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};

Task<int> capture_and_await(Counted c) {
  auto work = [c] { return 42; };
  co_return co_await await_task_result("count", std::move(work));
}

Task<void> failures() {
  Counted c;
  auto own = [c] { fail_text("own failure"); };
  try {
    co_await await_task_result("own", std::move(own));
    ADD_FAILURE();
  } catch (const TaskJoinError&) {
    ADD_FAILURE() << "a bv::Error must pass unchanged";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "own failure");
  }
  auto fault = [c]() -> int { throw std::logic_error("bug"); };
  try {
    co_await await_task_result("faulty", std::move(fault));
    ADD_FAILURE();
  } catch (const TaskJoinError& e) {
    EXPECT_EQ(e.kind(), TaskJoinError::Kind::panicked);
    EXPECT_EQ(join_error_to_text(e), "task faulty panicked");
  }
}

TEST(BlockingWorkTest, CapturedValuesAreDestroyedExactlyOnce) {
  EXPECT_EQ(test::run_task(capture_and_await(Counted{})), 42);
  test::run_task(failures());
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace bv
