// The openssl command as the independent peer of S/MIME tests: a folder where test
// certificates are issued by the test CA (or signed by themselves), turned into
// PKCS#12 files the way users' tools write them, and judged by openssl itself. The
// two files openssl's command refuses to make (a key with another key's certificate,
// two identities in one file) are built with the library's own calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace bv::test {

class SmimeWorkshop {
 public:
  SmimeWorkshop();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_.path() / std::string(name); }
  // A shell command run in the folder (with $CA the test CA's folder); its standard
  // output. Throws with the command and its standard error unless it exits 0.
  std::string run(std::string_view command) const;

  // NAME.key (RSA 2048, or `key` as openssl req -newkey takes it) and NAME.crt (PEM):
  // `subject` as openssl -subj writes it, `extensions` extension lines; issued by the
  // test CA, or self-signed.
  void make_certificate(std::string_view name, std::string_view subject, std::string_view extensions = "",
                        bool self_signed = false, std::string_view key = "rsa:2048") const;
  // OUT of NAME.key and NAME.crt under `passphrase`; `options` are further openssl
  // pkcs12 -export options ("-legacy", "-nokeys", ...).
  void make_pkcs12(std::string_view name, std::string_view out, std::string_view passphrase,
                   std::string_view options = "") const;
  // OUT through the library's bag calls: each (key, certificate) pair of names
  // (NAME.key, NAME.crt) as one identity with its friendly name and, unless
  // `without_key_ids`, a localKeyID of its own; an empty key name adds the
  // certificate alone.
  void make_pkcs12_of_pairs(std::string_view out, const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::vector<std::string>& friendly_names, std::string_view passphrase,
                            bool without_key_ids = false) const;

  // openssl's SHA-256 fingerprint of the PEM certificate file, without colons.
  std::string fingerprint(std::string_view cert_file) const;

  std::string text(std::string_view name) const;
  std::vector<std::uint8_t> bytes(std::string_view name) const;

 private:
  TempDir dir_;
};

// The content of the DER element at `at` of well-formed `der` (whose tag is skipped),
// and where the next element begins: for taking a test key's numbers apart.
std::pair<std::span<const std::uint8_t>, std::size_t> der_element(std::span<const std::uint8_t> der, std::size_t at);

}  // namespace bv::test
