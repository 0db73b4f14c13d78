/*
 * Hashes a password with bcrypt through libxcrypt. A fresh 16-byte salt from fill_random becomes a
 * cost-12 setting, and crypt_rn hashes against that setting in heap-held scratch, which is wiped
 * before the hash string is returned. A failure of either step throws a core::Error built from
 * errno.
 */
#include "vorlad/api/api_random.hpp"
#include "vorlad/api/api_services.hpp"

#include <vorla-core/error.hpp>

#include <crypt.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vorla::edge {

namespace {

constexpr unsigned long bcrypt_cost = 12; // libxcrypt's own default is lower

core::Error crypt_failure(std::string operation)
{
    // errno is zeroed before each libxcrypt call, so a failure that sets no errno is reported as
    // EINVAL rather than as no error at all.
    return core::Error::from_io(errno != 0 ? errno : EINVAL).context(std::move(operation));
}

}

std::string bcrypt_hash(std::string const& password)
{
    std::array<std::uint8_t, 16> salt_bytes {};
    fill_random(salt_bytes);
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting {};
    errno = 0;
    if (!crypt_gensalt_rn("$2b$", bcrypt_cost, reinterpret_cast<char const*>(salt_bytes.data()), salt_bytes.size(),
            setting.data(), setting.size()))
        throw crypt_failure("make a bcrypt salt");

    // crypt_data is tens of kilobytes: too big for a pool thread's stack.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    errno = 0;
    char const* hashed = crypt_rn(password.c_str(), setting.data(), data.get(), sizeof *data);
    // A null result, or a result starting with '*', is treated as failure.
    if (!hashed || hashed[0] == '*')
        throw crypt_failure("bcrypt a password");
    std::string result(hashed);
    explicit_bzero(data.get(), sizeof *data);
    return result;
}

}
