// The one error value of the core. Failures travel as thrown bv::Error values that
// carry a message and the chain of context beneath it; handlers render only the
// outermost message. Any other exception escaping work is a programming fault.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bv {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The outermost message: what a user sees.
  const std::string& message() const noexcept { return chain_.front(); }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  // The messages below the outermost one, nearest first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // A new error whose outermost message is `outer` and whose causes are this error's chain.
  Error with_context(std::string outer) const {
    Error e(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }

 private:
  std::vector<std::string> chain_;
};

// Outermost message only; the causes are for logs and diagnostics.
inline std::string error_to_text(const Error& e) { return e.message(); }

// Outermost message followed by every cause, joined by ": ".
std::string error_chain_text(const Error& e);

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

[[noreturn]] inline void fail_text(std::string message) { throw Error(std::move(message)); }

// Runs f; a bv::Error it throws is rethrown with `outer` as its new outermost message.
template <typename F>
decltype(auto) with_context(std::string_view outer, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Error& e) {
    throw e.with_context(std::string(outer));
  }
}

}  // namespace bv
