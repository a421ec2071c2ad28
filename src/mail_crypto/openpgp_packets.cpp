#include "mail_crypto/openpgp_packets.h"

#include <cstddef>

#include "base/error.h"

namespace bv {

NewFormatLength read_new_format_length(std::span<const std::uint8_t> in, std::size_t& at) {
  const auto need = [&](std::size_t n) {
    if (in.size() - at < n) fail("packet length cut off at byte {}", at);
  };
  need(1);
  const std::uint8_t o1 = in[at++];
  if (o1 < 192) return {o1, false};
  if (o1 < 224) {
    need(1);
    return {((std::size_t{o1} - 192) << 8) + in[at++] + 192, false};
  }
  if (o1 == 255) {
    need(4);
    std::size_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in[at++];
    return {v, false};
  }
  return {std::size_t{1} << (o1 & 0x1F), true};
}

PacketHeader read_packet_header(std::span<const std::uint8_t> in, std::size_t at) {
  const std::size_t start = at;
  if (at >= in.size()) fail("packet header cut off at byte {}", start);
  const std::uint8_t first = in[at++];
  if (!(first & 0x80)) fail("not an OpenPGP packet header at byte {}", start);
  PacketHeader h;
  if (first & 0x40) {
    h.new_format = true;
    h.tag = first & 0x3F;
    const NewFormatLength length = read_new_format_length(in, at);
    h.length = length.length;
    h.length_kind = length.partial ? PacketLengthKind::partial : PacketLengthKind::fixed;
  } else {
    h.tag = (first >> 2) & 0x0F;
    const int type = first & 0x03;
    if (type == 3) {
      h.length_kind = PacketLengthKind::indeterminate;
    } else {
      const std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
      if (in.size() - at < n) fail("packet header cut off at byte {}", start);
      for (std::size_t i = 0; i < n; ++i) h.length = (h.length << 8) | in[at++];
    }
  }
  h.body = at;
  return h;
}

namespace {

enum Tag : int { kSecretKey = 5, kPublicKey = 6, kSecretSubkey = 7, kTrust = 12, kPublicSubkey = 14 };

struct Packet {
  int tag = 0;
  bool new_format = false;
  std::size_t start = 0;  // its header
  std::size_t body = 0;
  std::size_t end = 0;
};

Packet read_packet(std::span<const std::uint8_t> in, std::size_t at) {
  const PacketHeader h = read_packet_header(in, at);
  if (h.length_kind == PacketLengthKind::partial) fail("partial packet lengths are not accepted in a key");
  if (h.length_kind == PacketLengthKind::indeterminate) {
    fail("packets of indeterminate length are not accepted in a key");
  }
  if (in.size() - h.body < h.length) fail("packet at byte {} runs past the end of the data", at);
  return Packet{h.tag, h.new_format, at, h.body, h.body + h.length};
}

}  // namespace

std::size_t public_key_fields_length(std::span<const std::uint8_t> body) {
  std::size_t at = 0;
  const auto need = [&](std::size_t n) {
    if (body.size() - at < n) fail("key packet cut off");
  };
  need(6);
  if (body[0] != 4) fail("key version {} is not supported", body[0]);
  const std::uint8_t algorithm = body[5];
  at = 6;
  const auto mpi = [&] {
    need(2);
    const std::size_t bits = (std::size_t{body[at]} << 8) | body[at + 1];
    at += 2;
    need((bits + 7) / 8);
    at += (bits + 7) / 8;
  };
  const auto length_prefixed = [&] {  // an OID or the KDF parameters
    need(1);
    const std::size_t n = body[at++];
    if (n == 0 || n == 0xFF) fail("reserved field length in key packet");
    need(n);
    at += n;
  };
  switch (algorithm) {
    case 1: case 2: case 3: mpi(); mpi(); break;             // RSA: n e
    case 17: mpi(); mpi(); mpi(); mpi(); break;              // DSA: p q g y
    case 16: case 20: mpi(); mpi(); mpi(); break;            // ElGamal: p g y
    case 19: case 22: length_prefixed(); mpi(); break;       // ECDSA, EdDSA: OID, point
    case 18: length_prefixed(); mpi(); length_prefixed(); break;  // ECDH: OID, point, KDF
    default: fail("public-key algorithm {} is not supported", algorithm);
  }
  return at;
}

void append_packet_header(std::vector<std::uint8_t>& out, int tag, bool new_format, std::size_t length) {
  const auto push_be = [&](std::size_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  if (new_format) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
    if (length < 192) {
      out.push_back(static_cast<std::uint8_t>(length));
    } else if (length < 8384) {
      out.push_back(static_cast<std::uint8_t>(((length - 192) >> 8) + 192));
      out.push_back(static_cast<std::uint8_t>(length - 192));
    } else {
      out.push_back(0xFF);
      push_be(length, 4);
    }
    return;
  }
  const int type = length < 0x100 ? 0 : length < 0x10000 ? 1 : 2;
  out.push_back(static_cast<std::uint8_t>(0x80 | (tag << 2) | type));
  push_be(length, type == 0 ? 1 : type == 1 ? 2 : 4);
}

namespace {

bool is_primary(int tag) { return tag == kSecretKey || tag == kPublicKey; }

}  // namespace

PublicKeyCut transferable_public_key(std::span<const std::uint8_t> packets) {
  if (packets.empty()) fail("no key data");
  PublicKeyCut cut;
  std::vector<std::uint8_t>& out = cut.packets;
  std::size_t at = 0;
  bool first = true;
  while (at < packets.size()) {
    const Packet p = read_packet(packets, at);
    if (first && !is_primary(p.tag)) fail("the data do not start with a primary key packet");
    if (first) cut.from_secret_key = p.tag == kSecretKey;
    if (!first && is_primary(p.tag)) break;
    first = false;
    at = p.end;
    const auto body = packets.subspan(p.body, p.end - p.body);
    if (p.tag == kSecretKey || p.tag == kSecretSubkey) {
      const std::size_t length = public_key_fields_length(body);
      append_packet_header(out, p.tag == kSecretKey ? kPublicKey : kPublicSubkey, p.new_format, length);
      out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    } else if (p.tag != kTrust) {
      out.insert(out.end(), packets.begin() + static_cast<std::ptrdiff_t>(p.start),
                 packets.begin() + static_cast<std::ptrdiff_t>(p.end));
    }
  }
  return cut;
}

}  // namespace bv
