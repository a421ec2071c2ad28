// A throw-away certificate authority made in memory when a test first asks for it:
// one CA and one server certificate for loopback and every host name the HTTP tests
// use (curl's connect-to override sends those names to loopback servers).
#pragma once

#include <filesystem>
#include <string>

namespace bv::test {

struct TestCa {
  std::filesystem::path ca_file;     // PEM of the CA certificate
  std::filesystem::path chain_file;  // server certificate followed by the CA
  std::filesystem::path key_file;    // server key
};

// Made once per process; the HTTP layer trusts it through its test-only setting.
const TestCa& test_ca();

}  // namespace bv::test
