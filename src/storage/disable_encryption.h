// Switching local encryption off: the master password proved against the header, the
// encrypted database copied into a new plain one, every sealed attachment decrypted
// back into a plain file, the vault re-sealed under the local vault key and the live
// connection switched. A failure or crash at any step leaves one consistent mode: the
// encrypted files go only once the plain data and the re-sealed vault are on disk.
#pragma once

#include "base/secret.h"

namespace bv {

struct DatabaseState;
struct EncryptionStatus;
struct VaultStore;

// The whole run, on a blocking worker; the password is wiped when it ends. Errors:
// "Datenbank muss zum Deaktivieren entsperrt sein.", "Lokale Verschlüsselung ist
// nicht aktiv.", the header's and the key's texts (a wrong password: "Falsches
// Master-Passwort oder beschädigte Datenbank."), "db lock poisoned", and those of the
// steps it runs. On failure the encrypted database stays in use, unchanged, and
// nothing this run wrote is left.
EncryptionStatus run_disable_encryption(SecretString current_password, DatabaseState& db, VaultStore& vault);

}  // namespace bv
