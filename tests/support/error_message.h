// The message of the bv::Error a call throws, for tests that check refusal texts.
#pragma once

#include <string>

#include "base/error.h"

namespace bv::test {

// The outermost message, or "no error" when the call returns normally.
template <typename F>
std::string error_message_of(F&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace bv::test
