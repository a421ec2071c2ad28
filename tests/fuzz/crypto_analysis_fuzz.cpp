// Every received or imported message passes through the crypto analysis, whatever it
// holds: any bytes must come back with an outcome or none, with an empty key store;
// a crash, a leak or undefined behaviour is a fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto_store.h"
#include "mail_crypto/crypto_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::CryptoStore store(false);
  (void)bv::analyze_message_crypto({reinterpret_cast<const char*>(data), size}, *store.db, *store.vault);
  return 0;
}
