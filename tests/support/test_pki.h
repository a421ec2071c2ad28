// A throw-away certificate authority made with the openssl command when a test first
// asks for it: a CA, a server certificate for localhost/127.0.0.1/::1, one for
// another host, and a self-signed one nobody trusts. Removed when the process ends.
#pragma once

#include <filesystem>
#include <string>

namespace bv::test {

struct TestPki {
  std::filesystem::path dir;
  std::string ca_cert;          // PEM of the CA
  std::string server_chain;     // localhost, 127.0.0.1, ::1; certificate + CA
  std::string server_key;
  std::string wrong_host_chain; // only "wrong.example"
  std::string wrong_host_key;
  std::string untrusted_cert;   // self-signed, for localhost and 127.0.0.1
  std::string untrusted_key;
};

// The process' PKI, made once. The mail clients (IMAP, SMTP) trust its CA through the test-only
// setting (verification stays on).
const TestPki& test_pki();

}  // namespace bv::test
