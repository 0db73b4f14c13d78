#pragma once

#include "vorla-core/http/headers.hpp"

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vorla::core {

// One request as a handler sees it; no transport type shows through.
struct Request {
    std::string method; // as sent, such as "GET"
    std::string target; // path and query as sent
    std::string path;   // the path as sent, still percent-encoded
    std::string query;  // the text after "?", empty when none
    Headers headers;
    std::string body;
    // Where the request comes from, as the server's limits count it: the
    // peer's address, an IPv6 one by its /64; "" when the peer is gone.
    std::string source;
    // The `:name` segments of the route, percent-decoded.
    std::map<std::string, std::string, std::less<>> params;
    // The record that a JSON route's body reader made of the body.
    std::any json_body;

    // The decoded value of a `:name` segment; throws Error when the route has none.
    std::string const& path_param(std::string_view name) const;

    // The record of a JSON route; T is what its body reader returns.
    template <typename T>
    T const& json() const
    {
        return std::any_cast<T const&>(json_body);
    }
};

struct Response {
    unsigned status = 200;
    Headers headers {};
    std::string body {};

    // Content type "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);
    // Content type "application/json"; body is already JSON text.
    static Response json(unsigned status, std::string body);
    // No body and no content type.
    static Response empty(unsigned status);
};

}
