/*
 * Fills byte spans from the kernel's random source, and builds a hex identifier from 16 such bytes
 * for random_id.
 */
#include "vorlad/api/api_random.hpp"

#include <vorla-api/tokens.hpp>

#include <vorla-core/error.hpp>

#include <array>
#include <cerrno>
#include <sys/random.h>

namespace vorla::edge {

void fill_random(std::span<std::uint8_t> bytes)
{
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked for, or fail with EINTR on a signal, so the
        // loop resumes from the bytes already filled until the span is full.
        auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw core::Error::from_io(errno).context("read the random source");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string random_id()
{
    std::array<std::uint8_t, 16> bytes {};
    fill_random(bytes);
    return api::hex_encode(bytes);
}

}
