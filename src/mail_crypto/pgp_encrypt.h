// PGP/MIME encryption of an outgoing entity: multipart/encrypted around one OpenPGP
// message (a session key packet per recipient key, integrity-protected AES-256 data,
// no compression). The OpenPGP library sees public keys only.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bv {

// German only, whatever the interface language.
inline constexpr std::string_view kPgpRecipientKeyInvalid = "Ungültiger Empfänger-OpenPGP-Schlüssel: {}";
inline constexpr std::string_view kPgpEncryptionFailed = "OpenPGP-Verschlüsselung fehlgeschlagen: {}";
inline constexpr std::string_view kPgpArmorFailed = "OpenPGP-Armor fehlgeschlagen: {}";

// The multipart/encrypted entity of `entity` (taken byte for byte) for the armoured
// public keys in order, one session key packet each. Each key's encryption key is its
// first subkey in stored order of an encrypting algorithm that is validly bound,
// neither revoked nor expired, and whose flags allow encryption; else its primary
// key. Fails with the three texts above.
std::string pgp_mime_encrypt_message(std::string_view entity, std::span<const std::string> armored_keys);

}  // namespace bv
