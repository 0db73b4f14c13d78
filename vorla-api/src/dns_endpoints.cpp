/*
 * Reads the DNS provider's API base and the DNS-over-HTTPS resolver URL from the environment. Each
 * variable falls back to its built-in URL when it is unset, empty or not valid UTF-8. Trailing
 * slashes are removed only from the API base, whose given value is otherwise kept untrimmed.
 */
#include "vorla-api/dns_endpoints.hpp"

#include <vorla-core/text.hpp>

#include <cstdlib>
#include <string_view>

namespace vorla::api {

namespace {

std::string setting(char const* name, std::string_view fallback)
{
    if (char const* value = std::getenv(name); value && *value && core::is_valid_utf8(value))
        return value;
    return std::string(fallback);
}

}

DnsEndpoints dns_endpoints_from_environment()
{
    auto api_base = setting("VORLA_CLOUDFLARE_API", "https://api.cloudflare.com/client/v4");
    while (api_base.ends_with('/'))
        api_base.pop_back();
    return { std::move(api_base), setting("VORLA_DOH_URL", "https://cloudflare-dns.com/dns-query") };
}

}
