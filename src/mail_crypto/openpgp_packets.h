// The packet walk of keys done outside the OpenPGP library: a transferable key cut from
// a block of packets, and a secret key turned into its public form. This is how a
// secret key reaches the library at all, because the library frees its read buffers
// without wiping them: only public bytes may go in. Reads are bounded by the input;
// anything it cannot take apart with certainty is refused. The packet header reader
// here is the one messages use too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bv {

enum class PacketLengthKind {
  fixed,          // `length` bytes follow the header
  partial,        // a first chunk of `length` bytes, then another length (new format)
  indeterminate,  // up to the end of the data (old format, length type 3)
};

struct PacketHeader {
  int tag = 0;
  bool new_format = false;
  PacketLengthKind length_kind = PacketLengthKind::fixed;
  std::size_t length = 0;  // of the body, or of its first chunk
  std::size_t body = 0;    // where the body (or first chunk) starts
};

// The header of the packet at `at`, old or new format; whether its body fits the data
// is left to the caller. Throws Error for a byte that starts no header or a header cut
// off.
PacketHeader read_packet_header(std::span<const std::uint8_t> in, std::size_t at);

// Appends a packet header for a body of `length` bytes: new format (one, two or five
// length octets) or old format (the shortest length type).
void append_packet_header(std::vector<std::uint8_t>& out, int tag, bool new_format, std::size_t length);

struct NewFormatLength {
  std::size_t length = 0;
  bool partial = false;
};
// A new-format length field at `at`, which moves past it: the header's, or the one
// after a partial chunk.
NewFormatLength read_new_format_length(std::span<const std::uint8_t> in, std::size_t& at);

// The length of the public fields at the start of a version 4 key packet's body
// (public or secret, key or subkey). Throws Error for another version, an algorithm
// outside RSA, DSA, ElGamal, ECDSA, EdDSA and ECDH, or a body cut off.
std::size_t public_key_fields_length(std::span<const std::uint8_t> body);

// The first transferable key of `packets` (old and new packet headers, partial
// lengths refused): its primary key packet and everything up to the next primary
// key, as public packets. Secret-key and secret-subkey packets are cut to their
// public fields and re-tagged as public key and public subkey in a header of the same
// format; trust packets are dropped; all else is copied as it is. Throws Error with
// the reason. Only version 4 secret keys of the RSA, DSA, ElGamal, ECDSA, EdDSA and
// ECDH algorithms can be cut.
struct PublicKeyCut {
  std::vector<std::uint8_t> packets;
  bool from_secret_key = false;  // the primary key packet was a secret key
};
PublicKeyCut transferable_public_key(std::span<const std::uint8_t> packets);

}  // namespace bv
