#include "vorla-wg/keys.hpp"

#include <vorla-core/error.hpp>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vorla::wg {

namespace {

void ensure_sodium()
{
    if (sodium_init() < 0) {
        std::fputs("fatal: cannot initialise libsodium (no random source)\n", stderr);
        std::abort();
    }
}

}

std::string key_to_base64(Key const& key)
{
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return text;
}

Key parse_key(std::string_view base64)
{
    ensure_sodium();
    // Room for more than a key, so a longer text is told apart from bad base64.
    unsigned char bytes[64];
    std::size_t length = 0;
    char const* end = nullptr;
    if (sodium_base642bin(bytes, sizeof bytes, base64.data(), base64.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != base64.data() + base64.size())
        throw core::Error("not valid base64");
    if (length != 32)
        throw core::Error::format("key is {} bytes long, expected 32", length);
    Key key;
    std::copy(bytes, bytes + 32, key.begin());
    sodium_memzero(bytes, sizeof bytes);
    return key;
}

bool is_canonical_public_key(Key const& key)
{
    // Little-endian: the prime is ED FF .. FF 7F, so a value with bit 255
    // clear reaches it only with bytes 1 to 30 all FF and byte 31 7F.
    if (key[31] & 0x80)
        return false;
    if (key[31] != 0x7F || !std::all_of(key.begin() + 1, key.begin() + 31, [](std::uint8_t byte) { return byte == 0xFF; }))
        return true;
    return key[0] < 0xED;
}

Key shared_secret(std::string_view private_key, std::string_view public_key)
{
    auto secret_key = parse_key(private_key);
    auto peer_key = parse_key(public_key);
    Key shared;
    // crypto_scalarmult clamps the scalar itself and refuses a result of all zeros.
    int failed = crypto_scalarmult(shared.data(), secret_key.data(), peer_key.data());
    sodium_memzero(secret_key.data(), secret_key.size());
    if (failed != 0)
        throw core::Error("public key is of low order");
    return shared;
}

Key public_key_of(Key const& private_key)
{
    ensure_sodium();
    Key clamped = private_key;
    clamped[0] &= 0xF8;
    clamped[31] &= 0x3F;
    clamped[31] |= 0x40;
    Key public_key;
    int const failed = crypto_scalarmult_base(public_key.data(), clamped.data());
    sodium_memzero(clamped.data(), clamped.size());
    if (failed != 0) {
        std::fputs("fatal: X25519 public key computation failed\n", stderr);
        std::abort();
    }
    return public_key;
}

KeyPair generate_keypair()
{
    ensure_sodium();
    Key secret;
    randombytes_buf(secret.data(), secret.size());

    // Stored as drawn: the kernel clamps a private key when it is set, so the
    // public key is computed from a clamped copy.
    KeyPair pair { key_to_base64(secret), key_to_base64(public_key_of(secret)) };
    sodium_memzero(secret.data(), secret.size());
    return pair;
}

}
