#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorla::edge {

// Bytes from the operating system's random source; throws Error when it fails.
void fill_random(std::span<std::uint8_t> bytes);

// 16 random bytes as 32 lower-case hex characters: node and service ids.
std::string random_id();

}
