#pragma once

#include "vorla-core/http/message.hpp"
#include "vorla-core/runtime.hpp"

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla::core {

using Handler = std::function<Task<Response>(Request)>;
// Turns a JSON body into the route's record; throws JsonError when it cannot.
using BodyReader = std::function<std::any(std::string_view body)>;

// What went wrong while the server read a request body, handed to the router
// so that the route decides the answer (an unknown path still answers 404).
struct BodyFailure {
    enum class Kind { TooLong,
        Unreadable };
    Kind kind;
    std::string reason;
};

// Routes in registration order. A pattern is a path whose `:name` segments
// each match one non-empty path segment. An unknown path answers 404 with an
// empty body, a known path asked with another method 405.
class Router {
public:
    void add(std::string method, std::string pattern, Handler handler);

    // A route whose body is JSON: the reader runs before the handler, and a
    // body it refuses never reaches the handler (400, 413, 415 or 422, plain text).
    template <typename Reader>
    void add_json(std::string method, std::string pattern, Reader reader, Handler handler)
    {
        add_route(std::move(method), std::move(pattern), std::move(handler),
            BodyReader([reader = std::move(reader)](std::string_view body) -> std::any { return reader(body); }));
    }

    Task<Response> dispatch(Request request, std::optional<BodyFailure> body_failure = std::nullopt) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        std::optional<BodyReader> body_reader;
    };

    void add_route(std::string method, std::string pattern, Handler handler, std::optional<BodyReader> body_reader);

    std::vector<Route> m_routes;
};

}
