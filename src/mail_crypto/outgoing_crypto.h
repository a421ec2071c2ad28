// The last step before mail leaves: the message of an outbox item built for the given
// recipients and, when the item asks for it, signed and then encrypted with OpenPGP
// (PGP/MIME) or S/MIME. The headers that route and describe the mail stay outside;
// the content entity is what is signed and encrypted. Every failure fails the item:
// nothing leaves in the clear once protection was asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bv {

struct Account;
struct DatabaseState;
struct OutboxItem;
struct VaultStore;

// German only, whatever the interface language.
inline constexpr std::string_view kNoOwnCryptoKey =
    "Kein eigener OpenPGP- oder S/MIME-Schlüssel für {} gefunden. Bitte in den Einstellungen anlegen oder "
    "importieren.";
inline constexpr std::string_view kNoOwnPgpSigningKey = "Kein eigener OpenPGP-Schlüssel zum Signieren für {} vorhanden.";
inline constexpr std::string_view kPgpSecretMissing = "Privater OpenPGP-Schlüssel fehlt im Tresor.";
inline constexpr std::string_view kNoOwnSmimeSigningCertificate =
    "Kein eigenes S/MIME-Zertifikat zum Signieren für {} vorhanden.";
inline constexpr std::string_view kSmimeSecretMissing = "Privater S/MIME-Schlüssel fehlt im Tresor.";
inline constexpr std::string_view kPgpRecipientKeysMissing =
    "OpenPGP-Public-Key fehlt für Empfänger: {}. Bitte in den Einstellungen importieren oder per WKD suchen.";
inline constexpr std::string_view kSmimeRecipientCertificatesMissing =
    "S/MIME-Zertifikat fehlt für Empfänger: {}. Bitte in den Einstellungen importieren.";

// The final RFC 5322 bytes, carrying the item's own Message-ID. `recipients` are the
// addresses to encrypt for (To and Cc, or one Bcc address for its own copy). Without
// crypto options, or with both flags off, the message as built. Fails with the
// builder's text, the options reader's, a key store or vault error, or the texts of
// signing and encryption. Blocking: call it on a blocking worker.
std::string apply_outgoing_crypto(DatabaseState& db, VaultStore& vault, const Account& account,
                                  const OutboxItem& item, const std::vector<std::string>& recipients);

}  // namespace bv
