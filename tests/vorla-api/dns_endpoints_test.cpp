/*
 * Checks that dns_endpoints_from_environment takes the API base from VORLA_CLOUDFLARE_API and the
 * resolver URL from VORLA_DOH_URL. When a variable is unset or empty, it falls back to fixed
 * public service addresses, and it drops trailing slashes from the API base.
 */
#include "vorla-api/dns_endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace vorla::api;

TEST(DnsEndpoints, ComeFromTheEnvironmentWithThePublicServicesAsFallback)
{
    struct Case {
        char const* api;
        char const* doh;
        std::string expected_api;
        std::string expected_doh;
    };
    Case const cases[] = {
        { nullptr, nullptr, "https://api.cloudflare.com/client/v4", "https://cloudflare-dns.com/dns-query" },
        { "", "", "https://api.cloudflare.com/client/v4", "https://cloudflare-dns.com/dns-query" },
        { "http://127.0.0.1:9/client/v4//", "http://127.0.0.1:9/dns-query", "http://127.0.0.1:9/client/v4",
            "http://127.0.0.1:9/dns-query" },
    };
    for (auto const& c : cases) {
        // Each case sets or clears both variables before the call, so no value from an earlier
        // case reaches a later one.
        c.api ? setenv("VORLA_CLOUDFLARE_API", c.api, 1) : unsetenv("VORLA_CLOUDFLARE_API");
        c.doh ? setenv("VORLA_DOH_URL", c.doh, 1) : unsetenv("VORLA_DOH_URL");
        auto endpoints = dns_endpoints_from_environment();
        EXPECT_EQ(endpoints.api_base, c.expected_api);
        EXPECT_EQ(endpoints.resolver_url, c.expected_doh);
    }
    unsetenv("VORLA_CLOUDFLARE_API");
    unsetenv("VORLA_DOH_URL");
}
