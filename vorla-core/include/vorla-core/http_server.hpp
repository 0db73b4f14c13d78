#pragma once

#include "vorla-core/http_headers.hpp"
#include "vorla-core/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <any>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::core {

// One request as a handler sees it; no transport type shows through.
struct Request {
    std::string method;            // as sent, such as "GET"
    std::string target;            // path and query as sent
    std::string path;              // the path as sent, still percent-encoded
    std::string query;             // the text after "?", empty when none
    Headers headers;
    std::string body;
    // The address of the connection's peer, "" when it is gone.
    std::string peer;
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

using Handler = std::function<Task<Response>(Request)>;
// Turns a JSON body into the route's record; throws JsonError when it cannot.
using BodyReader = std::function<std::any(std::string_view body)>;

// What went wrong while the server read a request body, handed to the router
// so that the route decides the answer (an unknown path still answers 404).
struct BodyFailure {
    enum class Kind { TooLong, Unreadable };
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

// Certificate chain and private key, both PEM files, for serving HTTPS.
struct TlsFiles {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
};

// The addresses of a `listen` text: "IP:port" as it stands, otherwise
// "host:port" resolved on the blocking pool.
Task<std::vector<boost::asio::ip::tcp::endpoint>> resolve_listen_address(std::string listen);

// What one server holds at once, so that peers that never authenticate
// cannot take the process's descriptors or memory.
struct ServerLimits {
    // Open connections; at the cap the connection idle the longest (kept alive
    // between requests, or not yet sent a byte) is closed to admit a new one.
    // None: the soft limit on open files, less a reserve for the rest of the process.
    std::optional<std::size_t> max_connections;
    // Request body bytes buffered at once over all connections; past it a
    // body waits to be read until others are done.
    std::size_t body_budget = 64 * 1024 * 1024;
};

// An HTTP/1.1 server: one coroutine per connection with keep-alive, the
// first byte within 10 s, the whole request head and body within 30 s of
// their first byte, idle connections closed after 60 s, request heads of at
// most 64 KiB and bodies of at most 2 MiB.
class HttpServer {
public:
    // Binds the first of the addresses that accepts (SO_REUSEADDR set), or
    // throws the last failure; "could not resolve to any address" for none.
    static HttpServer bind(boost::asio::any_io_executor executor,
        std::vector<boost::asio::ip::tcp::endpoint> const& addresses, Router router,
        std::optional<TlsFiles> tls = std::nullopt, ServerLimits limits = {});
    // resolve_listen_address, then bind on the caller's executor.
    static Task<HttpServer> bind(std::string listen, Router router);

    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Accepts until stop(). A failed accept (out of descriptors) closes the
    // longest idle connection, pauses a little longer each time and is
    // logged once until accepting works again.
    Task<> serve();
    // Runs serve() in the background on the server's executor; the future
    // is ready once the listener is closed.
    std::future<void> start();
    // Closes the listener and every open connection; safe from any thread.
    void stop();

    struct State;

private:
    explicit HttpServer(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

}
