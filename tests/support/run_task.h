// Runs a coroutine of the core to completion from a test's thread, on a strand of
// the runtime as every task of the system runs; its exception is rethrown here.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.h"

namespace bv::test {

template <typename T>
T run_task(Task<T> task) {
  auto strand = Runtime::get().new_strand();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(task), asio::use_future).get();
  } else {
    // The future needs a default-constructible value; results such as sessions are not.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(strand, wrapped(std::move(task)), asio::use_future).get());
  }
}

}  // namespace bv::test
