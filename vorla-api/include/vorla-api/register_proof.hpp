#pragma once

// The proof that a registration of a public key the edge has seen before
// (its node still there or removed since) comes from the node
// that holds its private key. Both sides compute the X25519 secret of the
// node's key pair and the hub's (the node from its private key and the hub's
// public key, kept from its last registration; the hub from its own private
// key and the node's public key), and a MAC over the request with it:
//
//   key = HMAC-SHA256(key "vorla register proof v1", message: the 32-byte secret)
//   mac = HMAC-SHA256(key, message: "vorla register proof v1", then for each of
//         the hub's public key, the node's public key, the name, the time in
//         decimal and the nonce: its length as 4 bytes big-endian, then its bytes)
//
// as 64 lower-case hex characters. The edge takes a proof only inside the
// time window, only when it is newer than the last one it accepted for the
// key (the nonce tells two proofs of one second apart), and only when it is
// dated after the edge began to listen, with the lead added: a database put
// back from a copy forgets the proofs taken since the copy, but none of those
// can be dated that late. A refusal says the hub key and the time that a
// proof it would take is made with (ProofRefusal).

#include "vorla-api/api_records.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::api {

using SharedSecret = std::array<std::uint8_t, 32>;

// How far the proof's time may lie behind the hub's clock.
inline constexpr std::int64_t REGISTER_PROOF_WINDOW_SECS = 300;
// How far it may lie ahead: a clock a little fast. Every start of the edge
// refuses proofs dated up to this long after it, so it is kept short; an
// agent whose clock is further off dates its proof as the refusal says.
inline constexpr std::int64_t REGISTER_PROOF_LEAD_SECS = 2;

std::string register_proof_mac(SharedSecret const& secret, std::string_view hub_public_key,
    std::string_view node_public_key, std::string_view name, std::int64_t time, std::string_view nonce);

// A proof for this request at this time, with a fresh random nonce.
RegisterProof make_register_proof(
    SharedSecret const& secret, std::string_view hub_public_key, RegisterReq const& request, std::int64_t time);

// Whether the request's proof is the MAC of its own fields, compared in
// constant time; false without a proof.
bool register_proof_matches(SharedSecret const& secret, std::string_view hub_public_key, RegisterReq const& request);

}
