/*
 * Makes random tokens and their digests: generate_token draws 32 bytes from libsodium and returns
 * them as 64 lowercase hex characters, while hash_token returns a token's SHA-256 as 64 hex
 * characters.
 */
#include "vorla-api/tokens.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vorla::api {

std::string hash_token(std::string_view token)
{
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(token.data()), token.size(), digest.data());
    return hex_encode(digest);
}

std::string generate_token()
{
    // sodium_init opens the random source; without it no token can be made.
    if (sodium_init() < 0) {
        std::fputs("vorla: the operating system's random source is unavailable\n", stderr);
        std::abort();
    }
    std::array<std::uint8_t, 32> bytes {};
    randombytes_buf(bytes.data(), bytes.size());
    auto token = hex_encode(bytes);
    // The raw bytes are wiped so that only the returned hex text holds the token.
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

std::string hex_encode(std::span<std::uint8_t const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High nibble first, so the byte 0xA3 gives "a3".
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

}
