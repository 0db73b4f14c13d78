#pragma once

#include "vorla-core/http/router.hpp"
#include "vorla-core/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorla::core {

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
    // Open connections. At the cap one connection that waits on its client
    // (kept alive between requests, not yet sent a byte, still sending its
    // request, head or body, not taking its answer, or answered and not yet
    // closed) is closed to admit a new one: the oldest of the source address
    // (an IPv6 one by its /64) that holds the most waiting connections; of
    // sources that hold as many, one whose next connection awaits the body of
    // a request its head check admitted comes last, and a source's own such
    // connections after its others.
    // None: the soft limit on open files, less a reserve for the rest of the process.
    std::optional<std::size_t> max_connections {};
    // Request body bytes buffered at once over all connections, each body
    // counted at its declared length (a chunked one at the body limit) from
    // its head on; past it a body waits to be read until others are done. One
    // source (as the cap counts them), and one credential that a route names
    // (CredentialOf), holds at most a quarter of it, bodies it waits for
    // included, unless it holds nothing: a request past that share
    // is answered 503 with Retry-After at once, its body unread. A body that
    // does not fit takes the room of held bodies that, a second or more after
    // their grant, would at their pace over the last second take more than
    // 4 s to bring in the rest, or that were held 5 s and their length at
    // 512 KiB/s, whether or not they would make their deadline, the longest
    // to finish first; each of those is answered 503 with Retry-After.
    std::size_t body_budget = 64 * 1024 * 1024;
    // Called whenever a connection offered to the server may have been
    // refused to someone other than the source crowding it: not accepted for
    // want of a descriptor, or closed at the cap before it had its answer
    // while it was its source's only waiting connection. Not for one closed
    // between requests or once answered, which loses nothing, nor for one of
    // a source that holds several waiting connections, which is shed its own.
    // Called under the server's lock, from any thread: it must be quick.
    std::function<void()> on_shed {};
};

// An HTTP/1.1 server: one coroutine per connection with keep-alive, the
// first byte within 10 s, the whole request head and body within 30 s of
// their first byte however slowly they trickle, idle connections closed
// after 60 s, request heads of at most 64 KiB and bodies of at most 2 MiB.
// An HTTP/1.1 request without a Host field, any with two, or one whose Host
// is not one host with an optional port, is answered 400. A request whose
// body has not come with its head is first put to its route's head check
// (Router::check_head): one refused there, or one for a route that takes no
// body, is answered without its body, which is never reserved or read, and
// the connection then closes.
class HttpServer {
public:
    // Binds the first of the addresses that accepts (SO_REUSEADDR set), or
    // throws the last failure; "could not resolve to any address" for none.
    static HttpServer bind(boost::asio::any_io_executor executor,
        std::vector<boost::asio::ip::tcp::endpoint> const& addresses, Router router,
        std::optional<TlsFiles> tls = std::nullopt, ServerLimits limits = {});
    // resolve_listen_address, then bind on the caller's executor.
    static Task<HttpServer> bind(std::string listen, Router router, ServerLimits limits = {});

    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Accepts until stop(). A failed accept (out of descriptors) closes a
    // waiting connection as at the cap, pauses a little longer each time and is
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
