#include "support/smime_identities.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "support/test_pki.h"

namespace bv::test {
namespace {

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read_key(const std::filesystem::path& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "r"), &std::fclose);
  if (!in) throw std::runtime_error("no key file " + file.string());
  return {PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free};
}

std::unique_ptr<X509, decltype(&X509_free)> read_cert(const std::filesystem::path& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "r"), &std::fclose);
  if (!in) throw std::runtime_error("no certificate file " + file.string());
  return {PEM_read_X509(in.get(), nullptr, nullptr, nullptr), &X509_free};
}

}  // namespace

SmimeWorkshop::SmimeWorkshop() : dir_("brivant-smime") {}

std::string SmimeWorkshop::run(std::string_view command) const {
  const std::string full = "cd " + shell_word(dir().string()) + " && CA=" + shell_word(test_pki().dir.string()) + " && (" +
                           std::string(command) + ") 2>" + shell_word((dir() / "stderr.txt").string());
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(std::string(command) + " failed: " + text("stderr.txt"));
  }
  return out;
}

void SmimeWorkshop::make_certificate(std::string_view name, std::string_view subject, std::string_view extensions,
                                     bool self_signed, std::string_view key) const {
  const std::string n(name);
  std::ofstream(dir() / (n + ".ext")) << "basicConstraints=CA:FALSE\n" << extensions << (extensions.empty() ? "" : "\n");
  std::string keygen = "-newkey " + std::string(key) + " -nodes -keyout " + n + ".key";
  if (key.starts_with("ec")) keygen = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + n + ".key";
  const std::string subj = " -multivalue-rdn -subj " + shell_word(subject);
  if (self_signed) {
    // Non-ASCII names as BMPString (the pkix mask prefers it to UTF8String).
    std::ofstream(dir() / (n + ".cnf")) << "[req]\ndistinguished_name=dn\nstring_mask=pkix\nutf8=yes\n[dn]\n[v3]\n"
                                        << "basicConstraints=CA:FALSE\n" << extensions << "\n";
    run("openssl req -x509 " + keygen + " -days 400" + subj + " -out " + n + ".crt -extensions v3 -config " + n + ".cnf");
  } else {
    run("openssl req " + keygen + subj + " -out " + n + ".csr && openssl x509 -req -in " + n +
        ".csr -CA \"$CA/ca.crt\" -CAkey \"$CA/ca.key\" -CAcreateserial -CAserial ca.srl -days 400 -out " + n +
        ".crt -extfile " + n + ".ext");
  }
}

void SmimeWorkshop::make_pkcs12(std::string_view name, std::string_view out, std::string_view passphrase,
                                std::string_view options) const {
  const std::string n(name);
  run("openssl pkcs12 -export -in " + n + ".crt -inkey " + n + ".key -name " + shell_word(n) + " -passout pass:" +
      shell_word(passphrase) + " " + std::string(options) + " -out " + shell_word(out));
}

void SmimeWorkshop::make_pkcs12_of_pairs(std::string_view out, const std::vector<std::pair<std::string, std::string>>& pairs,
                                         const std::vector<std::string>& friendly_names, std::string_view passphrase,
                                         bool without_key_ids) const {
  const std::string pass(passphrase);
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    unsigned char id[] = {0x01, 0x02, static_cast<unsigned char>(i)};
    const auto cert = read_cert(dir() / (pairs[i].second + ".crt"));
    PKCS12_SAFEBAG* cert_bag = cert ? PKCS12_add_cert(&bags, cert.get()) : nullptr;
    if (!cert_bag || (!without_key_ids && !PKCS12_add_localkeyid(cert_bag, id, sizeof id))) {
      throw std::runtime_error("PKCS#12 certificate bag could not be made");
    }
    if (pairs[i].first.empty()) continue;
    const auto key = read_key(dir() / (pairs[i].first + ".key"));
    PKCS12_SAFEBAG* key_bag = key ? PKCS12_add_key(&bags, key.get(), 0, PKCS12_DEFAULT_ITER,
                                                   NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass.c_str())
                                  : nullptr;
    if (!key_bag || (!without_key_ids && !PKCS12_add_localkeyid(key_bag, id, sizeof id)) ||
        !PKCS12_add_friendlyname_utf8(key_bag, friendly_names[i].c_str(), -1)) {
      throw std::runtime_error("PKCS#12 key bag could not be made");
    }
  }
  STACK_OF(PKCS7)* safes = nullptr;
  if (!PKCS12_add_safe(&safes, bags, -1, 0, nullptr)) throw std::runtime_error("PKCS#12 safe could not be made");
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (!p12 || !PKCS12_set_mac(p12, pass.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr)) {
    throw std::runtime_error("PKCS#12 MAC could not be set");
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  std::ofstream(dir() / std::string(out), std::ios::binary).write(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
}

std::string SmimeWorkshop::fingerprint(std::string_view cert_file) const {
  std::string line = run("openssl x509 -noout -fingerprint -sha256 -in " + shell_word(cert_file));
  line = line.substr(line.find('=') + 1);
  std::erase_if(line, [](char c) { return c == ':' || c == '\n'; });
  return line;
}

std::string SmimeWorkshop::text(std::string_view name) const {
  std::ifstream in(dir() / std::string(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> SmimeWorkshop::bytes(std::string_view name) const {
  const std::string t = text(name);
  return {t.begin(), t.end()};
}

std::pair<std::span<const std::uint8_t>, std::size_t> der_element(std::span<const std::uint8_t> der, std::size_t at) {
  std::size_t length = der[at + 1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[at + 2 + i];
    header += count;
  }
  return {der.subspan(at + header, length), at + header + length};
}

}  // namespace bv::test
