#include "support/smime_mail.h"

#include <fstream>
#include <stdexcept>

#include "base/base64.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_pkcs12.h"

namespace bv::test {
namespace {

constexpr std::string_view kFrom = "-from 'Alice Sender <alice@example.test>' -to owner@example.test -subject 'Vertraulich'";

std::string cms_sign(const std::string& who, const std::string& in, const std::string& out, const std::string& extra = "",
                     std::string_view from = kFrom) {
  return "openssl cms -sign -signer " + who + ".crt -inkey " + who + ".key -in " + in + " " + std::string(from) + " " +
         extra + " -out " + out;
}

std::string cms_encrypt(const std::string& in, const std::string& out, const std::string& options) {
  return "openssl cms -encrypt -in " + in + " " + std::string(kFrom) + " -out " + out + " " + options;
}

// The Base64 of the signature part: from the blank line after its header to the
// blank line before the closing delimiter.
std::pair<std::size_t, std::size_t> signature_span(std::string_view message) {
  const std::size_t header = message.find("application/pkcs7-signature; name");
  if (header == std::string_view::npos) throw std::runtime_error("no signature part");
  const std::size_t start = message.find("\n\n", header) + 2;
  const std::size_t end = message.find("\n\n", start);
  return {start, end};
}

std::string wrapped_base64(std::string_view der) {
  const std::string text = base64_encode(der);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 64) out += (i == 0 ? "" : "\n") + text.substr(i, 64);
  return out;
}

}  // namespace

DerNode DerNode::parse(std::string_view der) {
  if (der.size() < 2) throw std::runtime_error("DER cut off");
  DerNode node;
  node.tag = static_cast<std::uint8_t>(der[0]);
  std::size_t length = static_cast<std::uint8_t>(der[1]);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<std::uint8_t>(der[2 + i]);
    header += count;
  }
  std::string_view content = der.substr(header, length);
  if (!node.constructed()) {
    node.content = std::string(content);
    return node;
  }
  while (!content.empty()) {
    DerNode child = parse(content);
    const std::size_t used = child.encode().size();
    node.children.push_back(std::move(child));
    content.remove_prefix(used);
  }
  return node;
}

std::string DerNode::encode() const {
  std::string body = content;
  for (const auto& child : children) body += child.encode();
  std::string out(1, static_cast<char>(tag));
  if (body.size() < 0x80) {
    out += static_cast<char>(body.size());
  } else {
    std::string bytes;
    for (std::size_t n = body.size(); n != 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  return out + body;
}

std::string with_crlf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string with_lf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string replaced_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + std::string(from));
  return text.replace(at, from.size(), to);
}

std::string SmimeMail::signature_der(std::string_view message) {
  const auto [start, end] = signature_span(message);
  std::string text(message.substr(start, end - start));
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  const auto der = base64_decode(text);
  if (!der) throw std::runtime_error("signature part is not Base64");
  return {der->begin(), der->end()};
}

std::string SmimeMail::with_signature_body(std::string_view message, std::string_view body) {
  const auto [start, end] = signature_span(message);
  return std::string(message.substr(0, start)) + std::string(body) + std::string(message.substr(end));
}

std::string SmimeMail::with_signature_der(std::string_view message, std::string_view der) {
  return with_signature_body(message, wrapped_base64(der));
}

std::string SmimeMail::signer_signature_flipped(std::string_view message, std::size_t signer) {
  DerNode info = DerNode::parse(signature_der(message));
  DerNode& signers = info.children.at(1).children.at(0).children.back();
  DerNode& si = signers.children.at(signer);
  for (auto& field : si.children) {
    if (field.tag == 0x04) field.content[10] ^= 0x01;
  }
  return with_signature_der(message, info.encode());
}

std::string SmimeMail::content_type_attribute_removed(std::string_view message, const std::string& key_name) const {
  static const std::string kContentType("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03", 9);
  DerNode info = DerNode::parse(signature_der(message));
  DerNode& si = info.children.at(1).children.at(0).children.back().children.at(0);
  std::string signature_of;
  for (auto& field : si.children) {
    if (field.tag != 0xA0) continue;
    std::erase_if(field.children, [](const DerNode& a) { return a.children.at(0).content == kContentType; });
    DerNode as_set = field;
    as_set.tag = 0x31;
    signature_of = as_set.encode();
  }
  std::ofstream(w / "attrs.der", std::ios::binary) << signature_of;
  w.run("openssl dgst -sha256 -sign " + key_name + ".key -out attrs.sig attrs.der");
  for (auto& field : si.children) {
    if (field.tag == 0x04) field.content = w.text("attrs.sig");
  }
  return with_signature_der(message, info.encode());
}

bool SmimeMail::openssl_verifies(std::string_view message) const {
  std::ofstream(w / "judge.msg", std::ios::binary) << message;
  try {
    w.run("openssl cms -verify -noverify -in judge.msg -out /dev/null");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool SmimeMail::openssl_decrypts(std::string_view message, std::string_view key_name) const {
  std::ofstream(w / "judge.msg", std::ios::binary) << message;
  const std::string k(key_name);
  try {
    w.run("openssl cms -decrypt -in judge.msg -recip " + k + ".crt -inkey " + k + ".key -out /dev/null");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

const SmimeMail& smime_mail() {
  static const std::unique_ptr<SmimeMail> mail = [] {
    auto m = std::make_unique<SmimeMail>();
    SmimeWorkshop& w = m->w;
    const std::string email_eku = "extendedKeyUsage=emailProtection";
    w.make_certificate("alice", "/CN=Alice Sender", "subjectAltName=email:Alice@Example.TEST\n" + email_eku);
    w.make_certificate("carol", "/CN=Carol Carried", "subjectAltName=email:carol@example.test\n" + email_eku);
    w.make_certificate("server", "/CN=Server Only",
                       "subjectAltName=email:alice@example.test\nextendedKeyUsage=serverAuth");
    w.make_certificate("anyeku", "/CN=Any Usage",
                       "subjectAltName=email:alice@example.test\nextendedKeyUsage=anyExtendedKeyUsage");
    w.make_certificate("ec", "/CN=Ec Key", "subjectAltName=email:alice@example.test", false, "ec");
    w.make_certificate("pss", "/CN=Pss Key", "subjectAltName=email:alice@example.test", false, "rsa-pss");
    w.make_certificate("big", "/CN=Big Key", "subjectAltName=email:alice@example.test", false, "rsa:4104");
    w.make_certificate("own", "/CN=Olga Own", "subjectAltName=email:owner@example.test\n" + email_eku);
    w.make_certificate("own2", "/CN=Olga Zwei", "subjectAltName=email:owner@example.test\n" + email_eku);
    w.make_certificate("fremd", "/CN=Fremd", "subjectAltName=email:fremd@example.test\n" + email_eku);
    w.make_pkcs12("own", "own.p12", "pw");
    w.make_pkcs12("own2", "own2.p12", "pw");
    // An expired certificate: only the CA command takes dates in the past.
    w.run(
        "mkdir -p cadb && : > cadb/index.txt && echo 1000 > cadb/serial && "
        "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=cadb/index.txt\\nnew_certs_dir=cadb\\nserial=cadb/serial\\n"
        "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n' > ca.cnf && "
        "printf 'subjectAltName=email:expired@example.test\\nextendedKeyUsage=emailProtection\\n' > expired.ext && "
        "openssl req -newkey rsa:2048 -nodes -keyout expired.key -subj /CN=Expired -out expired.csr && "
        "openssl ca -batch -config ca.cnf -cert \"$CA/ca.crt\" -keyfile \"$CA/ca.key\" -in expired.csr "
        "-out expired.crt -startdate 20200101000000Z -enddate 20210101000000Z -extfile expired.ext -notext");

    m->first_part = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(SmimeMail::kText);
    std::ofstream(w / "m.txt", std::ios::binary) << m->first_part;
    std::ofstream(w / "l.txt", std::ios::binary)
        << "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xFC\xDF"
           "e aus K\xF6ln\r\n";

    w.run("openssl smime -sign -signer alice.crt -inkey alice.key -in m.txt " + std::string(kFrom) + " -out s_smime.msg");
    w.run(cms_sign("alice", "m.txt", "s_cms.msg"));
    w.run(cms_sign("alice", "m.txt", "s_nocerts.msg", "-nocerts"));
    w.run(cms_sign("alice", "m.txt", "s_sha512.msg", "-md sha512"));
    w.run(cms_sign("alice", "m.txt", "s_sha1.msg", "-md sha1"));
    w.run(cms_sign("alice", "m.txt", "s_keyid.msg", "-keyid"));
    w.run(cms_sign("alice", "m.txt", "s_noattr.msg", "-noattr"));
    w.run(cms_sign("alice", "m.txt", "s_opaque.msg", "-nodetach"));
    w.run(cms_sign("server", "m.txt", "s_server.msg"));
    w.run(cms_sign("expired", "m.txt", "s_expired.msg", "",
                   "-from 'Someone Else <else@example.test>' -to owner@example.test -subject 'Vertraulich'"));
    w.run(cms_sign("anyeku", "m.txt", "s_anyeku.msg"));
    w.run(cms_sign("ec", "m.txt", "s_ec.msg"));
    w.run(cms_sign("pss", "m.txt", "s_pss.msg", "-keyopt rsa_padding_mode:pss"));
    w.run(cms_sign("big", "m.txt", "s_big.msg"));
    w.run(cms_sign("alice", "l.txt", "s_latin.msg"));
    w.run(cms_sign("carol", "m.txt", "s_carol.msg", "", "-from 'Carol <carol@example.test>' -to owner@example.test -subject C"));
    w.run("openssl cms -resign -in s_cms.msg -signer carol.crt -inkey carol.key -out s_two.msg");

    w.run(cms_encrypt("m.txt", "e_aes128.msg", "-aes128 own.crt"));
    w.run(cms_encrypt("m.txt", "e_aes256.msg", "-aes256 own.crt"));
    w.run(cms_encrypt("m.txt", "e_oaep.msg",
                      "-aes256 -recip own.crt -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 "
                      "-keyopt rsa_mgf1_md:sha256"));
    w.run(cms_encrypt("m.txt", "e_des3.msg", "-des3 own.crt"));
    w.run(cms_encrypt("m.txt", "e_keyid.msg", "-aes256 -keyid own.crt"));
    w.run(cms_encrypt("m.txt", "e_gcm.msg", "-aes-128-gcm own.crt"));
    w.run(cms_encrypt("m.txt", "e_fremd.msg", "-aes256 fremd.crt"));
    w.run(cms_encrypt("m.txt", "e_second.msg", "-aes256 own2.crt"));
    w.run("openssl cms -sign -signer alice.crt -inkey alice.key -in m.txt | " +
          cms_encrypt("-", "e_signed.msg", "-aes256 own.crt"));
    m->signed_cms = w.text("s_cms.msg");
    std::ofstream(w / "altered_inner.msg", std::ios::binary)
        << replaced_once(m->signed_cms.substr(m->signed_cms.find("MIME-Version")), "signiert", "gefälscht");
    w.run(cms_encrypt("altered_inner.msg", "e_signed_altered.msg", "-aes256 own.crt"));
    w.run("openssl cms -sign -nodetach -binary -signer alice.crt -inkey alice.key -in e_aes128.msg " +
          std::string(kFrom) + " -out opaque_enveloped.msg");
    w.run(cms_encrypt("m.txt", "layer1.msg", "-aes256 own.crt") + " && " +
          cms_encrypt("layer1.msg", "layer2.msg", "-aes256 own.crt") + " && " +
          cms_encrypt("layer2.msg", "layer3.msg", "-aes256 own.crt") + " && " +
          cms_encrypt("layer3.msg", "layer4.msg", "-aes256 own.crt") + " && " +
          cms_encrypt("layer4.msg", "layer5.msg", "-aes256 own.crt"));

    m->signed_smime = w.text("s_smime.msg");
    m->signed_nocerts = w.text("s_nocerts.msg");
    m->signed_sha512 = w.text("s_sha512.msg");
    m->signed_sha1 = w.text("s_sha1.msg");
    m->signed_key_id = w.text("s_keyid.msg");
    m->signed_noattr = w.text("s_noattr.msg");
    m->signed_opaque = w.text("s_opaque.msg");
    m->signed_server_eku = w.text("s_server.msg");
    m->signed_expired = w.text("s_expired.msg");
    m->signed_any_eku = w.text("s_anyeku.msg");
    m->signed_ec = w.text("s_ec.msg");
    m->signed_pss = w.text("s_pss.msg");
    m->signed_big = w.text("s_big.msg");
    m->signed_latin = w.text("s_latin.msg");
    m->signed_by_carol = w.text("s_carol.msg");
    m->signed_two_signers = w.text("s_two.msg");
    m->enc_aes128 = w.text("e_aes128.msg");
    m->enc_aes256 = w.text("e_aes256.msg");
    m->enc_oaep = w.text("e_oaep.msg");
    m->enc_des3 = w.text("e_des3.msg");
    m->enc_key_id = w.text("e_keyid.msg");
    m->enc_gcm = w.text("e_gcm.msg");
    m->enc_foreign = w.text("e_fremd.msg");
    m->enc_to_second = w.text("e_second.msg");
    m->enc_signed = w.text("e_signed.msg");
    m->enc_signed_altered = w.text("e_signed_altered.msg");
    m->opaque_over_enveloped = w.text("opaque_enveloped.msg");
    m->enc_five_layers = w.text("layer5.msg");

    m->alice_pem = w.text("alice.crt");
    m->carol_pem = w.text("carol.crt");
    m->any_eku_pem = w.text("anyeku.crt");
    m->alice_fpr = w.fingerprint("alice.crt");
    m->carol_fpr = w.fingerprint("carol.crt");
    m->own_fpr = w.fingerprint("own.crt");
    m->own2_fpr = w.fingerprint("own2.crt");
    return m;
  }();
  return *mail;
}

CryptoKeyRecord store_smime_certificate(DatabaseState& db, std::string_view pem) {
  const CryptoKeyRecord row = smime_certificate_record(read_certificate_import(pem), std::nullopt, false);
  store_crypto_key(db, row);
  return row;
}

void store_smime_keys(DatabaseState& db, VaultStore& vault) {
  const SmimeMail& m = smime_mail();
  for (const char* name : {"own2.p12", "own.p12"}) {  // the last stored is the default
    const Pkcs12Import imported = import_pkcs12(m.w.bytes(name), "pw", std::nullopt);
    store_own_crypto_key(db, vault, imported.record, imported.vault_secret.text());
  }
  store_smime_certificate(db, m.alice_pem);
  store_smime_certificate(db, m.any_eku_pem);
}

}  // namespace bv::test
