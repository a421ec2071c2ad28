#include "mail_crypto/cms_der.h"

#include <algorithm>
#include <charconv>

namespace bv {

std::optional<DerElement> DerReader::element() {
  if (rest.size() < 2 || (rest[0] & 0x1F) == 0x1F) return std::nullopt;
  std::size_t length = rest[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || rest.size() < 2 + count) return std::nullopt;  // 0: indefinite
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest[2 + i];
    header += count;
  }
  if (length > rest.size() - header) return std::nullopt;
  DerElement out{rest[0], rest.subspan(header, length), rest.subspan(0, header + length)};
  rest = rest.subspan(header + length);
  return out;
}

std::optional<DerElement> DerReader::next_element(std::uint8_t tag) {
  if (rest.empty() || rest[0] != tag) return std::nullopt;
  const DerBytes before = rest;
  auto out = element();
  if (!out) rest = before;
  return out;
}

std::optional<DerBytes> DerReader::next(std::uint8_t tag) {
  auto out = next_element(tag);
  if (!out) return std::nullopt;
  return out->content;
}

std::optional<DerBytes> der_single(DerBytes bytes, std::uint8_t tag) {
  DerReader reader{bytes};
  const auto content = reader.next(tag);
  if (!content || !reader.at_end()) return std::nullopt;
  return content;
}

std::vector<std::uint8_t> der_oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  for (std::size_t at = 0; at <= dotted.size();) {
    const std::size_t dot = std::min(dotted.find('.', at), dotted.size());
    std::uint64_t arc = 0;
    std::from_chars(dotted.data() + at, dotted.data() + dot, arc);
    arcs.push_back(arc);
    at = dot + 1;
  }
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint64_t value) {
    std::uint8_t groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (n-- > 0) out.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
  };
  if (arcs.size() >= 2) put(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

bool oid_is(DerBytes oid_content, std::string_view dotted) { return std::ranges::equal(oid_content, der_oid(dotted)); }

namespace {

// issuerAndSerialNumber (a SEQUENCE) or subjectKeyIdentifier ([0] IMPLICIT OCTET STRING).
std::optional<CmsIdentifier> read_identifier(DerReader& reader) {
  CmsIdentifier id;
  if (const auto key_id = reader.next(kDerContext0)) {
    id.by_key_id = true;
    id.key_id = *key_id;
    return id;
  }
  const auto body = reader.next(kDerSequence);
  if (!body) return std::nullopt;
  DerReader fields{*body};
  const auto issuer = fields.next_element(kDerSequence);
  const auto serial = fields.next(kDerInteger);
  if (!issuer || !serial || !fields.at_end()) return std::nullopt;
  id.issuer = issuer->encoding;
  id.serial = *serial;
  return id;
}

// An AlgorithmIdentifier: its OID's content, and the parameters that follow it.
std::optional<DerBytes> read_algorithm(DerReader& reader, std::optional<DerElement>* parameters = nullptr) {
  const auto body = reader.next(kDerSequence);
  if (!body) return std::nullopt;
  DerReader fields{*body};
  const auto oid = fields.next(kDerOid);
  if (!oid) return std::nullopt;
  if (parameters) *parameters = fields.at_end() ? std::nullopt : fields.element();
  return oid;
}

std::optional<std::vector<CmsAttribute>> read_attributes(DerBytes set_content) {
  std::vector<CmsAttribute> out;
  DerReader reader{set_content};
  while (!reader.at_end()) {
    const auto attribute = reader.next_element(kDerSequence);
    if (!attribute) return std::nullopt;
    DerReader fields{attribute->content};
    const auto type = fields.next(kDerOid);
    const auto values = fields.next(kDerSet);
    if (!type || !values || !fields.at_end()) return std::nullopt;
    CmsAttribute a{*type, {}, attribute->encoding};
    DerReader value_reader{*values};
    while (!value_reader.at_end()) {
      auto value = value_reader.element();
      if (!value) return std::nullopt;
      a.values.push_back(*value);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<CmsSignerInfo> read_signer_info(DerBytes content) {
  DerReader fields{content};
  CmsSignerInfo info;
  if (!fields.next(kDerInteger)) return std::nullopt;
  auto signer = read_identifier(fields);
  auto digest = read_algorithm(fields);
  if (!signer || !digest) return std::nullopt;
  info.signer = *signer;
  info.digest_algorithm = *digest;
  if (const auto attributes = fields.next(kDerExplicit0)) {
    info.signed_attributes = read_attributes(*attributes);
    if (!info.signed_attributes) return std::nullopt;
  }
  const auto signature_algorithm = read_algorithm(fields);
  const auto signature = fields.next(kDerOctetString);
  if (!signature_algorithm || !signature) return std::nullopt;
  info.signature = *signature;
  if (!fields.at_end() && (!fields.next(kDerExplicit1) || !fields.at_end())) return std::nullopt;
  return info;
}

}  // namespace

std::optional<CmsContentInfo> read_content_info(DerBytes der) {
  // Bytes after the structure (a stray line end of a binary part) are not looked at.
  DerReader outer{der};
  const auto body = outer.next(kDerSequence);
  if (!body) return std::nullopt;
  DerReader fields{*body};
  const auto type = fields.next(kDerOid);
  const auto content = fields.next(kDerExplicit0);
  if (!type || !content || !fields.at_end()) return std::nullopt;
  DerReader inner{*content};
  const auto element = inner.element();
  if (!element || !inner.at_end()) return std::nullopt;
  return CmsContentInfo{*type, element->encoding};
}

std::optional<CmsSignedData> read_signed_data(DerBytes der) {
  const auto body = der_single(der, kDerSequence);
  if (!body) return std::nullopt;
  DerReader fields{*body};
  CmsSignedData out;
  if (!fields.next(kDerInteger) || !fields.next(kDerSet)) return std::nullopt;
  const auto encapsulated = fields.next(kDerSequence);
  if (!encapsulated) return std::nullopt;
  DerReader encap{*encapsulated};
  const auto type = encap.next(kDerOid);
  if (!type) return std::nullopt;
  out.content_type = *type;
  if (const auto wrapped = encap.next(kDerExplicit0)) {
    DerReader inner{*wrapped};
    out.content = inner.element();
    if (!out.content || !inner.at_end()) return std::nullopt;
  }
  if (!encap.at_end()) return std::nullopt;
  if (const auto certificates = fields.next(kDerExplicit0)) {
    DerReader reader{*certificates};
    while (!reader.at_end()) {
      auto certificate = reader.element();
      if (!certificate) return std::nullopt;
      out.certificates.push_back(*certificate);
    }
  }
  fields.next(kDerExplicit1);  // CRLs are not used
  const auto signers = fields.next(kDerSet);
  if (!signers || !fields.at_end()) return std::nullopt;
  DerReader reader{*signers};
  while (!reader.at_end()) {
    const auto signer = reader.next(kDerSequence);
    if (!signer) return std::nullopt;
    auto info = read_signer_info(*signer);
    if (!info) return std::nullopt;
    out.signers.push_back(std::move(*info));
  }
  return out;
}

std::optional<CmsEnvelopedData> read_enveloped_data(DerBytes der) {
  const auto body = der_single(der, kDerSequence);
  if (!body) return std::nullopt;
  DerReader fields{*body};
  CmsEnvelopedData out;
  if (!fields.next(kDerInteger)) return std::nullopt;
  fields.next(kDerExplicit0);  // originatorInfo
  const auto recipients = fields.next(kDerSet);
  if (!recipients) return std::nullopt;
  DerReader reader{*recipients};
  while (!reader.at_end()) {
    const auto recipient = reader.element();
    if (!recipient) return std::nullopt;
    if (recipient->tag != kDerSequence) continue;  // agreement, KEK, password, other kinds
    DerReader ktri{recipient->content};
    if (!ktri.next(kDerInteger)) return std::nullopt;
    auto id = read_identifier(ktri);
    const auto algorithm = id ? read_algorithm(ktri) : std::nullopt;
    const auto key = algorithm ? ktri.next(kDerOctetString) : std::nullopt;
    if (!key || !ktri.at_end()) return std::nullopt;
    out.key_transports.push_back(CmsKeyTransport{*id, *key});
  }
  const auto encrypted = fields.next(kDerSequence);
  if (!encrypted) return std::nullopt;
  DerReader info{*encrypted};
  const auto content_type = info.next(kDerOid);
  const auto algorithm = content_type ? read_algorithm(info, &out.algorithm_parameters) : std::nullopt;
  if (!algorithm) return std::nullopt;
  out.content_algorithm = *algorithm;
  out.encrypted_content = info.next(kDerContext0);
  if (!info.at_end()) return std::nullopt;
  fields.next(kDerExplicit1);  // unprotectedAttrs
  if (!fields.at_end()) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> der_signed_attributes(const std::vector<CmsAttribute>& attributes) {
  std::vector<DerBytes> sorted;
  std::size_t length = 0;
  for (const auto& a : attributes) {
    sorted.push_back(a.encoding);
    length += a.encoding.size();
  }
  std::ranges::sort(sorted, [](DerBytes a, DerBytes b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  std::vector<std::uint8_t> out{kDerSet};
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    std::uint8_t bytes[8];
    int n = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) bytes[n++] = static_cast<std::uint8_t>(rest & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n-- > 0) out.push_back(bytes[n]);
  }
  for (const auto part : sorted) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace bv
