#pragma once

#include <string>

namespace vorla::api {

// Where the provider's API and the public resolver answer. Both are settings
// so that tests can point them at local fakes.
struct DnsEndpoints {
    std::string api_base;     // Cloudflare API v4, no trailing "/"
    std::string resolver_url; // DNS-over-HTTPS resolver answering application/dns-json
};

// VORLA_CLOUDFLARE_API (trailing "/" trimmed) and VORLA_DOH_URL, each
// falling back to the public service when unset or empty.
DnsEndpoints dns_endpoints_from_environment();

}
