#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla::core {

enum class Scheme { Http,
    Https };

// A URL the client can send a request to.
struct RequestUrl {
    Scheme scheme;
    std::string host; // for connecting: a name or an IP literal without brackets
    bool host_is_ip;
    std::uint16_t port;
    std::string target; // path and query, as sent on the request line
    std::string host_header;
    std::string text; // the whole URL, for messages and redirects

    bool same_origin(RequestUrl const& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

// Parses an absolute http or https URL the way browsers do: blanks and other
// characters a path cannot hold are percent-encoded, scheme and host lower-
// cased, the default port dropped. The query pairs are appended form-encoded.
// Throws Error "builder error" (" for url (…)" on a refused scheme) over the reason.
RequestUrl parse_request_url(std::string_view text, std::vector<std::pair<std::string, std::string>> const& query = {});

// The target of a redirect: location resolved against the URL that answered.
// Throws Error when location is no usable URL.
RequestUrl resolve_redirect(RequestUrl const& base, std::string_view location);

}
