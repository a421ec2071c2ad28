// S/MIME signing of an outgoing entity: multipart/signed with a detached CMS
// SignedData in smime.p7s. The SignedData is written here rather than by the
// toolkit's CMS signer, which always adds a signing time and capabilities and names
// rsaEncryption as the signature algorithm: this one carries exactly the content type
// and the message digest, signed with sha256WithRSAEncryption.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bv {

// German only, whatever the interface language.
inline constexpr std::string_view kSmimeCertificateInvalid = "S/MIME Zertifikat ungültig";
inline constexpr std::string_view kSmimeRsaKeyInvalid = "S/MIME RSA-Schlüssel ungültig";
inline constexpr std::string_view kSmimeSignatureFailed = "S/MIME Signatur Fehler: {}";

// CR LF before the 77th, 153rd, ... character; none at the end.
std::string wrap_base64_lines(std::string_view text);

// The signed entity: its own Content-Type line and an empty line, then the canonical
// (CR LF) entity as the first part and the signature as the second. `key_der` is a
// PKCS#8 or PKCS#1 RSA key, read in place; `cert_der` one DER certificate, which goes
// into the signature unchanged. Fails with kSmimeCertificateInvalid (checked first),
// kSmimeRsaKeyInvalid (the reader's reason as its cause) or kSmimeSignatureFailed.
std::string smime_sign_message(std::string_view entity, std::span<const std::uint8_t> key_der,
                               std::span<const std::uint8_t> cert_der);

}  // namespace bv
