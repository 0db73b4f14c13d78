/*
 * Computes and checks the registration proof's MAC with libsodium's HMAC-SHA256.
 * register_proof_mac derives a key from the shared secret and then covers the label and the
 * length-prefixed fields. make_register_proof adds the time and a fresh nonce on the node's side.
 * register_proof_matches recomputes the MAC from the request's own fields and compares it with the
 * one sent. Both sides must feed the same fields in the same order, each formatted the same way,
 * for the MACs to agree.
 */
#include "vorla-api/register_proof.hpp"

#include "vorla-api/tokens.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace vorla::api {

namespace {

constexpr std::string_view proof_label = "vorla register proof v1";

void add_field(crypto_auth_hmacsha256_state& state, std::string_view field)
{
    // The 4-byte length ahead of each field keeps field boundaries fixed: a name "ab" followed by
    // time "1" hashes differently from "a" followed by "b1".
    auto const length = static_cast<std::uint32_t>(field.size());
    unsigned char const prefix[4] = { static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length) };
    crypto_auth_hmacsha256_update(&state, prefix, sizeof prefix);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<unsigned char const*>(field.data()), field.size());
}

}

std::string register_proof_mac(SharedSecret const& secret, std::string_view hub_public_key,
    std::string_view node_public_key, std::string_view name, std::int64_t time, std::string_view nonce)
{
    // The raw X25519 output is not uniform; an HMAC under a fixed label
    // turns it into the MAC's key.
    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> key {};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<unsigned char const*>(proof_label.data()), proof_label.size());
    crypto_auth_hmacsha256_update(&state, secret.data(), secret.size());
    crypto_auth_hmacsha256_final(&state, key.data());

    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac {};
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<unsigned char const*>(proof_label.data()), proof_label.size());
    add_field(state, hub_public_key);
    add_field(state, node_public_key);
    add_field(state, name);
    // Time is written in plain decimal, with no padding and a minus sign when negative. Both sides
    // must format the same integer.
    add_field(state, std::to_string(time));
    add_field(state, nonce);
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The derived key and the hashing state are wiped before returning, so only the MAC leaves
    // this function.
    sodium_memzero(key.data(), key.size());
    sodium_memzero(&state, sizeof state);
    return hex_encode(mac);
}

RegisterProof make_register_proof(
    SharedSecret const& secret, std::string_view hub_public_key, RegisterReq const& request, std::int64_t time)
{
    // sodium_init must succeed before randombytes_buf. It returns a negative value only on
    // failure; calling it again when already initialised is harmless.
    if (sodium_init() < 0) {
        std::fputs("vorla: the operating system's random source is unavailable\n", stderr);
        std::abort();
    }
    // 16 random bytes give a 32-character hex nonce. It separates two proofs made within the same
    // second.
    std::array<std::uint8_t, 16> bytes {};
    randombytes_buf(bytes.data(), bytes.size());
    auto nonce = hex_encode(bytes);
    auto mac = register_proof_mac(secret, hub_public_key, request.public_key, request.name, time, nonce);
    return RegisterProof { time, std::move(nonce), std::move(mac) };
}

bool register_proof_matches(SharedSecret const& secret, std::string_view hub_public_key, RegisterReq const& request)
{
    // Without a proof there is nothing to compare, so no MAC is computed.
    if (!request.proof)
        return false;
    auto const& proof = *request.proof;
    auto expected = register_proof_mac(secret, hub_public_key, request.public_key, request.name, proof.time, proof.nonce);
    // The length of a MAC is no secret; its bytes are compared in constant time.
    return proof.mac.size() == expected.size() && sodium_memcmp(proof.mac.data(), expected.data(), expected.size()) == 0;
}

}
