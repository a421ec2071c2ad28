// The CMS structures of received S/MIME mail (RFC 5652) read in place from their DER:
// ContentInfo, SignedData with its SignerInfos, EnvelopedData with its key-transport
// recipients and encrypted content. Our own reader, because the checks need fields
// the toolkit's CMS calls keep to themselves (the encrypted key, the content IV, the
// signed attributes' encoding). Definite lengths and one-byte tags only; everything
// is a view into the bytes given, so nothing secret is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace bv {

using DerBytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kDerInteger = 0x02;
inline constexpr std::uint8_t kDerOctetString = 0x04;
inline constexpr std::uint8_t kDerOid = 0x06;
inline constexpr std::uint8_t kDerSequence = 0x30;
inline constexpr std::uint8_t kDerSet = 0x31;
inline constexpr std::uint8_t kDerContext0 = 0x80;  // [0] IMPLICIT, primitive
inline constexpr std::uint8_t kDerExplicit0 = 0xA0;  // [0], constructed
inline constexpr std::uint8_t kDerExplicit1 = 0xA1;

struct DerElement {
  std::uint8_t tag = 0;
  DerBytes content;
  DerBytes encoding;  // tag, length and content
};

struct DerReader {
  DerBytes rest;

  // The next element, whatever its tag; nothing for an indefinite or cut-off length.
  std::optional<DerElement> element();
  // The next element's content when its tag is `tag`; the reader then stands after it
  // (otherwise it stays where it was).
  std::optional<DerBytes> next(std::uint8_t tag);
  // The next element when its tag is `tag`, else nothing and the reader stays.
  std::optional<DerElement> next_element(std::uint8_t tag);
  bool at_end() const { return rest.empty(); }
};

// The content of `bytes` when they are exactly one element of tag `tag`.
std::optional<DerBytes> der_single(DerBytes bytes, std::uint8_t tag);

// The content bytes of an OBJECT IDENTIFIER in dotted form ("1.2.840.113549.1.7.2"),
// for comparing with what a structure names.
std::vector<std::uint8_t> der_oid(std::string_view dotted);
bool oid_is(DerBytes oid_content, std::string_view dotted);

struct CmsContentInfo {
  DerBytes content_type;  // the OID's content
  DerBytes content;       // the encoding of the element inside [0]
};

// A SignerIdentifier or RecipientIdentifier.
struct CmsIdentifier {
  bool by_key_id = false;
  DerBytes issuer;  // the issuer Name's encoding (issuerAndSerialNumber)
  DerBytes serial;  // the serial INTEGER's content bytes
  DerBytes key_id;  // subjectKeyIdentifier's octets
};

struct CmsAttribute {
  DerBytes type;  // OID content
  std::vector<DerElement> values;
  DerBytes encoding;
};

struct CmsSignerInfo {
  CmsIdentifier signer;
  DerBytes digest_algorithm;  // OID content
  std::optional<std::vector<CmsAttribute>> signed_attributes;
  DerBytes signature;
};

struct CmsSignedData {
  DerBytes content_type;            // eContentType, OID content
  std::optional<DerElement> content;  // the element inside eContent [0], when present
  std::vector<DerElement> certificates;  // every CertificateChoices entry in order
  std::vector<CmsSignerInfo> signers;
};

struct CmsKeyTransport {
  CmsIdentifier recipient;
  DerBytes encrypted_key;
};

struct CmsEnvelopedData {
  std::vector<CmsKeyTransport> key_transports;  // the other RecipientInfo kinds are left out
  DerBytes content_algorithm;                   // OID content
  std::optional<DerElement> algorithm_parameters;
  std::optional<DerBytes> encrypted_content;
};

std::optional<CmsContentInfo> read_content_info(DerBytes der);
std::optional<CmsSignedData> read_signed_data(DerBytes der);
std::optional<CmsEnvelopedData> read_enveloped_data(DerBytes der);

// The signed attributes as DER: each attribute as received (definite lengths), the
// SET OF sorted by encoding, under the SET tag. For DER input these are the received
// bytes with the SET tag in place of [0].
std::vector<std::uint8_t> der_signed_attributes(const std::vector<CmsAttribute>& attributes);

}  // namespace bv
