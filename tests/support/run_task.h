// Runs a coroutine of the core on the process runtime and waits for its result, so
// tests can call command work the way a handler awaits it.
#pragma once

#include <utility>

#include <asio/use_future.hpp>

#include "base/runtime.h"

namespace bv::test {

template <typename T>
T run_task(Task<T> task) {
  return asio::co_spawn(Runtime::get().new_strand(), std::move(task), asio::use_future).get();
}

}  // namespace bv::test
