// S/MIME encryption of an outgoing entity: CMS EnvelopedData (AES-256-CBC, one RSA
// key transport recipient per certificate) in an application/pkcs7-mime entity.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// German only, whatever the interface language.
inline constexpr std::string_view kSmimeRecipientCertificateInvalid = "Ungültiges S/MIME-Empfängerzertifikat";
inline constexpr std::string_view kSmimeEncryptionFailed = "S/MIME-Verschlüsselung fehlgeschlagen: {}";

// The enveloped-data entity of `entity` (taken byte for byte) for the DER
// certificates in order. Every certificate is read and its RSA key taken before any
// recipient is written, so one EC certificate fails the whole call. Fails with
// kSmimeRecipientCertificateInvalid (the reader's reason as its cause), the RSA key
// text, kSmimeEncryptionFailed or the DER encoder's message.
std::string smime_encrypt_message(std::string_view entity, std::span<const std::vector<std::uint8_t>> certificates);

}  // namespace bv
