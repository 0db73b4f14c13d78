/*
 * Gives the base URL for downloads. It is VORLA_RELEASES_URL trimmed and without trailing slashes,
 * or else the URL built from the VORLA_RELEASES_HOST macro.
 */
#include "vorla-api/releases.hpp"

#include <vorla-core/text.hpp>

#include <cstdlib>

namespace vorla::api {

std::string releases_base_url()
{
    if (char const* value = std::getenv("VORLA_RELEASES_URL"); value && core::is_valid_utf8(value)) {
        std::string_view url = core::trim_white_space(value);
        while (url.ends_with('/'))
            url.remove_suffix(1);
        // A value that is only spaces or slashes, such as "/", trims to empty and falls back to
        // the built-in URL.
        if (!url.empty())
            return std::string(url);
    }
    return "https://" VORLA_RELEASES_HOST "/vorla/releases";
}

}
