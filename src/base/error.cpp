#include "base/error.h"

namespace bv {

std::string error_chain_text(const Error& e) {
  std::string out = e.message();
  for (const auto& cause : e.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace bv
