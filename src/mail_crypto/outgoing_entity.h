// The entity an outgoing message protects: the built message taken apart into the
// header lines that stay outside and the content entity that is signed and
// encrypted, and joined again around the result; the recipient addresses and their
// certificates as the key look-up reads them. Plain text work on outside input, kept
// apart from the key store so that it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// German only, whatever the interface language.
inline constexpr std::string_view kSmimeCertificateUnreadable = "Ungültiges S/MIME-Zertifikat für {}: {}";

// A built message taken apart: the header lines that stay outside, and the content
// entity (its Content-Type, Content-Transfer-Encoding and Content-Disposition lines
// with their continuations, an empty line, the body as built) that is protected.
// Every header line ends in CR LF. A message without content headers gets
// "Content-Type: text/plain; charset=utf-8".
struct ProtectedSplit {
  std::string outer_headers;
  std::string inner_entity;
};
ProtectedSplit split_protected_entity(std::string_view message);

// The outer headers, "MIME-Version: 1.0" CR LF unless they hold one (in any letter
// case), then the entity with its own header lines.
std::string join_outer_headers(std::string_view outer_headers, std::string_view entity);

// The address between the first "<" and the first ">" after it, else the whole text;
// trimmed and lower-cased by the Unicode rules.
std::string address_in_angle_brackets(std::string_view text);

// A correspondent's certificate (its stored PEM text, trimmed) re-encoded as DER.
// Fails with kSmimeCertificateUnreadable naming `address`, or the DER encoder's text.
std::vector<std::uint8_t> recipient_certificate_der(std::string_view pem, std::string_view address);

}  // namespace bv
