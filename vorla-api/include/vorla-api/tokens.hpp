#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorla::api {

// SHA-256 of the token's bytes as 64 lower-case hex characters: the only
// form in which the edge stores a node token.
std::string hash_token(std::string_view token);

// 32 bytes from the operating system's random source as 64 lower-case hex
// characters. The process stops when the random source fails.
std::string generate_token();

// Two lower-case hex digits per byte, high half first.
std::string hex_encode(std::span<std::uint8_t const> bytes);

}
