// Received mail is the largest body of outside input the core reads. Any input must
// give a record or the one parse failure; a crash, a leak, undefined behaviour or
// any other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "sync/mime_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> trusted = {"example.com", "example.org"};
  try {
    const auto message = bv::parse_mail_message(std::string_view(reinterpret_cast<const char*>(data), size), trusted);
    (void)message;
  } catch (const bv::Error&) {
  }
  return 0;
}
