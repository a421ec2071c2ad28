// A Dovecot IMAP server started from a throw-away configuration on free loopback
// ports when a test first asks for it, and stopped when the process ends. TLS uses
// the test PKI; its certificate names localhost and 127.0.0.1 but not 127.0.0.2, where
// the server listens too, so a connection there meets a wrong-host certificate.
#pragma once

#include <cstdint>
#include <string>

namespace bv::test {

struct DovecotUser {
  std::string login;
  std::string password;
};

struct DovecotPeer {
  std::uint16_t imaps_port = 0;     // implicit TLS
  std::uint16_t starttls_port = 0;  // plain greeting, then STARTTLS
  // Hierarchy separator "/", special-use mailboxes Drafts, Sent, Junk, Trash, Archive.
  DovecotUser alice{"alice@example.test", "alice-secret"};
  // Same mailboxes, hierarchy separator ".".
  DovecotUser bob{"bob@example.test", "bob-secret"};
  // A password with a quote and a backslash (sent quoted) ...
  DovecotUser carol{"carol@example.test", "q\"uo\\te"};
  // ... and one with umlauts (sent as a literal).
  DovecotUser dave{"dave@example.test", "pässwört"};
};

const DovecotPeer& dovecot_peer();

}  // namespace bv::test
