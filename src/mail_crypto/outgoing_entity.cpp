#include "mail_crypto/outgoing_entity.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/smime_certificate.h"

namespace bv {

ProtectedSplit split_protected_entity(std::string_view message) {
  const HeaderAndBody parts = split_header_body(message);
  const std::string headers = utf8_lossy(parts.headers);
  ProtectedSplit out;
  std::string content;
  bool last_inside = false;
  std::size_t start = 0;
  while (start <= headers.size()) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    std::string_view line = std::string_view(headers).substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty()) {
      last_inside = false;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      (last_inside ? content : out.outer_headers).append(line).append("\r\n");
      continue;
    }
    last_inside = ascii_starts_with_icase(line, "content-type:") ||
                  ascii_starts_with_icase(line, "content-transfer-encoding:") ||
                  ascii_starts_with_icase(line, "content-disposition:");
    (last_inside ? content : out.outer_headers).append(line).append("\r\n");
  }
  if (content.empty()) content = "Content-Type: text/plain; charset=utf-8\r\n";
  out.inner_entity.reserve(content.size() + 2 + parts.body.size());
  out.inner_entity.append(content).append("\r\n").append(parts.body);
  return out;
}

std::string join_outer_headers(std::string_view outer_headers, std::string_view entity) {
  std::string out;
  out.reserve(outer_headers.size() + entity.size() + 20);
  out.append(outer_headers);
  if (ascii_lowercase(outer_headers).find("mime-version:") == std::string::npos) out.append("MIME-Version: 1.0\r\n");
  out.append(entity);
  return out;
}

std::string address_in_angle_brackets(std::string_view text) {
  std::string_view address = trim_unicode_whitespace(text);
  if (const auto open = address.find('<'); open != std::string_view::npos) {
    if (const auto close = address.find('>', open + 1); close != std::string_view::npos) {
      address = trim_unicode_whitespace(address.substr(open + 1, close - open - 1));
    }
  }
  return utf8_to_lower_full(address);
}

std::vector<std::uint8_t> recipient_certificate_der(std::string_view pem, std::string_view address) {
  const std::string_view trimmed = trim_unicode_whitespace(pem);
  BIO* bio = BIO_new_mem_buf(trimmed.data(), static_cast<int>(trimmed.size()));
  const UniqueX509 cert(bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  if (!cert) fail(fmt::runtime(kSmimeCertificateUnreadable), address, openssl_error_text("no PEM certificate"));
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert.get(), &out);
  if (size <= 0) fail(fmt::runtime(kDerEncodingFailed), openssl_error_text("encoding failed"));
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

}  // namespace bv
