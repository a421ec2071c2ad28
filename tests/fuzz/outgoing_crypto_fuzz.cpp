// What outgoing encryption reads from outside: recipients' key texts (pasted keys, key
// directories) go through the PGP/MIME encryption, certificates through the PEM
// reading of the recipient look-up, and a built message through the header split.
// Any bytes must give a result or an Error; a crash, a leak or undefined behaviour
// is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mail_crypto/outgoing_entity.h"
#include "mail_crypto/pgp_encrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Two key texts when the input holds a NUL: the first keys of a list can be good.
  std::vector<std::string> keys;
  if (const auto cut = text.find('\0'); cut != std::string::npos) {
    keys = {text.substr(0, cut), text.substr(cut + 1)};
  } else {
    keys = {text};
  }
  try {
    (void)bv::pgp_mime_encrypt_message("Content-Type: text/plain\r\n\r\nfuzz\r\n", keys);
  } catch (const bv::Error&) {
  }
  try {
    (void)bv::recipient_certificate_der(text, "fuzz@example.test");
  } catch (const bv::Error&) {
  }
  const bv::ProtectedSplit split = bv::split_protected_entity(text);
  (void)bv::join_outer_headers(split.outer_headers, split.inner_entity);
  (void)bv::address_in_angle_brackets(text);
  return 0;
}
