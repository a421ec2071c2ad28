// Received S/MIME mail comes from strangers: the Base64 or binary body reader, the CMS
// structure reader, the opening of pkcs7-mime entities (decryption with a fixed own
// test key included, so a decrypted inner entity is walked too) and the detached
// signature check must answer any bytes with an outcome or none; a crash, a leak or
// undefined behaviour is a fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto_store.h"
#include "mail_crypto/cms_der.h"
#include "mail_crypto/smime_decrypt.h"
#include "mail_crypto/smime_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::CryptoStore store(true);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bv::DerBytes bytes{data, size};
  if (const auto info = bv::read_content_info(bytes)) {
    if (const auto signed_data = bv::read_signed_data(info->content)) {
      (void)bv::verify_smime_signed_data(*signed_data, text, "fuzz@example.test", *store.db);
    }
    (void)bv::read_enveloped_data(info->content);
  }
  (void)bv::decode_part_base64(text);
  (void)bv::process_smime_pkcs7_mime(text, "fuzz@example.test", *store.db, *store.vault, 0);
  (void)bv::verify_smime_multipart_signed(text, std::nullopt, *store.db);
  return 0;
}
