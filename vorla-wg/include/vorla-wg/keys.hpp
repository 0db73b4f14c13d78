#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::wg {

// An X25519 key pair, each half as standard base64 with "=" padding of its
// 32 bytes (44 characters).
struct KeyPair {
    std::string private_key;
    std::string public_key;
};

// The raw 32 bytes of a WireGuard key.
using Key = std::array<std::uint8_t, 32>;

// 32 fresh random bytes, kept as drawn (the kernel clamps a private key when
// it is set), and their public key. Stops the process when the operating
// system's random source fails.
KeyPair generate_keypair();

// The public key of a private one, clamped first as the kernel clamps it.
Key public_key_of(Key const& private_key);

// A key from its standard base64 text (44 characters with padding). Throws
// an Error with the decoder's message when the text is not one.
Key parse_key(std::string_view base64);

// Whether a public key is the one encoding of its X25519 point: bit 255
// clear and a value below the field prime 2^255 - 19, as X25519 itself
// computes public keys. X25519 ignores that bit and reduces the value, so
// every point has other encodings too; keys compared as text need one.
bool is_canonical_public_key(Key const& key);

// The standard base64 text of a key, with padding.
std::string key_to_base64(Key const& key);

// The X25519 secret that the holder of private_key shares with the holder of
// the private half of public_key (both standard base64). Throws an Error for
// a key that does not decode, or a public key of low order (the secret would
// be all zeros, known to anyone).
Key shared_secret(std::string_view private_key, std::string_view public_key);

}
