// PGP/MIME signing of an outgoing entity: multipart/signed with a detached version 4
// signature in signature.asc. The signature is made here on the toolkit's primitives
// rather than by the OpenPGP library, which would keep copies of the secret key in
// freed memory: the secret packet and its numbers stay in locked pages and secure
// BIGNUMs.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// German only, whatever the interface language.
inline constexpr std::string_view kPgpSecretKeyInvalid = "OpenPGP Secret Key ungültig: {}";
inline constexpr std::string_view kPgpSignatureFailed = "OpenPGP-Signatur fehlgeschlagen: {}";
inline constexpr std::string_view kPgpSignatureArmorFailed = "OpenPGP-Signatur-Armor fehlgeschlagen: {}";

// The signed entity: its own Content-Type line and an empty line, the canonical (CR
// LF) entity as the first part, the armoured signature (CR LF line ends) as the
// second. `armored_secret` is an unprotected version 4 secret key; its primary key
// signs (EdDSA, RSA or ECDSA). Fails with the three texts above.
std::string pgp_mime_sign_message(std::string_view entity, std::string_view armored_secret);

}  // namespace bv
