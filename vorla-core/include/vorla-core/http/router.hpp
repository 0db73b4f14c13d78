#pragma once

#include "vorla-core/http/message.hpp"
#include "vorla-core/runtime.hpp"

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorla::core {

using Handler = std::function<Task<Response>(Request)>;
// Turns a JSON body into the route's record; throws JsonError when it cannot.
using BodyReader = std::function<std::any(std::string_view body)>;

// Decides from a request's head, before any of its body is reserved or read,
// whether its route takes it: nullopt admits it, a response refuses it. The
// request has its method, path, parameters, headers and peer, but no body.
using HeadCheck = std::function<Task<std::optional<Response>>(Request const&)>;
// The credential (such as the node a token proves) that a request's body is
// counted against besides its source, asked once its head check admitted it;
// "" for none. One credential holds no more of the body budget than a source.
using CredentialOf = std::function<std::string(Request const&)>;

// What a request's head alone decides.
struct HeadVerdict {
    // The answer given without reading the body: no such path or method, a
    // bad path parameter, a content type the route refuses, or its head check.
    std::optional<Response> refusal;
    // A route that takes no body (TakesBody::No) is answered without reading one.
    bool reads_body = true;
    // Of an admitted request, what its route's CredentialOf gives.
    std::string credential {};
};

// Whether a route reads a request's body. One that does not is answered
// without waiting for a body a request declares.
enum class TakesBody { Yes,
    No };

// Whether the server already asked check_head for the request.
enum class HeadChecked { No,
    Yes };

// What went wrong while the server read a request body, handed to the router
// so that the route decides the answer (an unknown path still answers 404).
struct BodyFailure {
    enum class Kind { TooLong,
        Unreadable,
        // Its source, or its credential, holds its share of the bodies
        // buffered at once.
        SourceBusy,
        // It came so slowly that its room went to another body.
        TooSlow };
    Kind kind;
    std::string reason;
};

// Routes in registration order. A pattern is a path whose `:name` segments
// each match one non-empty path segment. An unknown path answers 404 with an
// empty body, a known path asked with another method 405.
class Router {
public:
    void add(std::string method, std::string pattern, Handler handler, TakesBody body = TakesBody::Yes);

    // A route whose body is JSON: the reader runs before the handler, and a
    // body it refuses never reaches the handler (400, 413, 415 or 422, plain
    // text). The head check, when given, runs before the body is read, after
    // the content type is known to be JSON; the credential, when given, once
    // the head check admitted the request.
    template <typename Reader>
    void add_json(std::string method, std::string pattern, Reader reader, Handler handler, HeadCheck check = {},
        CredentialOf credential = {})
    {
        add_route(std::move(method), std::move(pattern), std::move(handler),
            BodyReader([reader = std::move(reader)](std::string_view body) -> std::any { return reader(body); }),
            std::move(check), TakesBody::Yes, std::move(credential));
    }

    // For a request whose body has not been read: what its head decides.
    // Sets the request's path parameters.
    Task<HeadVerdict> check_head(Request& request) const;

    // The answer to a whole request. Unless its head was checked already, the
    // head check of its route runs before its body is looked at.
    Task<Response> dispatch(Request request, std::optional<BodyFailure> body_failure = std::nullopt,
        HeadChecked checked = HeadChecked::No) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        std::optional<BodyReader> body_reader;
        HeadCheck head_check;
        TakesBody body;
        CredentialOf credential;
    };

    void add_route(std::string method, std::string pattern, Handler handler, std::optional<BodyReader> body_reader,
        HeadCheck head_check = {}, TakesBody body = TakesBody::Yes, CredentialOf credential = {});
    // The route of a request, with its path parameters set, or the answer
    // when there is none (404, 405, 400 for a parameter that is not UTF-8).
    std::variant<Route const*, Response> match(Request& request) const;
    // The refusal of a request by its head: the content type of a JSON
    // route, then the route's head check.
    static Task<std::optional<Response>> refuse_head(Route const& route, Request const& request);

    std::vector<Route> m_routes;
};

}
