#include "vorla-core/http_server.hpp"

#include "http_body_budget.hpp"
#include "http_io_error.hpp"
#include "vorla-core/file_limit.hpp"
#include "vorla-core/http_status.hpp"
#include "vorla-core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <array>
#include <chrono>
#include <mutex>

#include <malloc.h>

namespace vorla::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto first_byte_timeout = std::chrono::seconds(10);
constexpr auto request_timeout = std::chrono::seconds(30);
constexpr auto idle_timeout = std::chrono::seconds(60);
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr std::uint64_t body_limit = 2 * 1024 * 1024;
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);
constexpr auto accept_retry_delay_limit = std::chrono::seconds(1);
// Descriptors kept back from connections for the store, the WireGuard and
// DNS clients, child processes and the files the edge writes.
constexpr std::uint64_t descriptor_reserve = 64;
constexpr std::size_t trim_after_connections = 1024;

std::size_t default_connection_cap()
{
    auto const files = open_file_limit();
    auto const reserve = std::max(descriptor_reserve, files / 16);
    return files > 2 * reserve ? files - reserve : files / 2;
}

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

spdlog::logger& http_logger()
{
    return logger("vorla::http");
}

beast::tcp_stream& lowest_layer(beast::tcp_stream& stream)
{
    return stream;
}

template <typename Next>
beast::tcp_stream& lowest_layer(beast::ssl_stream<Next>& stream)
{
    return stream.next_layer();
}

// The peer sent something that is not HTTP, as opposed to leaving early.
bool is_malformed_request(beast::error_code const& code)
{
    return code && code.category() == make_error_code(http::error::bad_target).category()
        && code != http::error::end_of_stream && code != http::error::partial_message;
}

Request to_request(http::request<http::string_body>& message)
{
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    for (auto const& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    return request;
}

std::string peer_address(beast::tcp_stream& stream)
{
    beast::error_code failure;
    auto peer = stream.socket().remote_endpoint(failure);
    if (failure)
        return {};
    auto address = peer.address();
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

http::response<http::string_body> to_message(Response response, unsigned version, bool keep_alive)
{
    http::response<http::string_body> message;
    message.version(version);
    message.result(response.status);
    message.reason(reason_phrase(response.status).value_or(""));
    for (auto& [name, value] : response.headers)
        message.insert(name, value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    return message;
}

}

struct HttpServer::State {
    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    Router router;
    std::optional<asio::ssl::context> tls;
    std::size_t const max_connections;
    BodyBudget body_budget;

    struct Connection {
        // Closes it on its own strand, whatever thread calls.
        std::function<void()> close;
        // Its place among the idle connections, oldest first; none while it works.
        std::optional<std::uint64_t> idle_since;
    };

    std::mutex mutex;
    bool stopped = false;
    std::uint64_t next_connection = 0;
    std::uint64_t next_idle = 0;
    std::map<std::uint64_t, Connection> connections;
    std::map<std::uint64_t, std::uint64_t> idle;   // idle_since -> connection id
    std::size_t peak_connections = 0;

    State(asio::any_io_executor executor_, Router router_, ServerLimits const& limits)
        : executor(executor_)
        , acceptor(asio::make_strand(executor_))
        , router(std::move(router_))
        , max_connections(std::max<std::size_t>(1, limits.max_connections.value_or(default_connection_cap())))
        , body_budget(limits.body_budget)
    {
    }

    // Admits a new connection, idle until its first byte; at the cap the
    // longest idle connection (this one, when no other is idle) is closed.
    std::uint64_t track(std::function<void()> closer)
    {
        std::lock_guard lock(mutex);
        if (stopped) {
            closer();
            return 0;
        }
        auto id = ++next_connection;
        connections.emplace(id, Connection { std::move(closer), std::nullopt });
        peak_connections = std::max(peak_connections, connections.size());
        mark_idle(id);
        while (connections.size() > max_connections && close_longest_idle())
            ;
        return id;
    }

    void forget(std::uint64_t id)
    {
        bool trim = false;
        {
            std::lock_guard lock(mutex);
            auto found = connections.find(id);
            if (found != connections.end()) {
                if (found->second.idle_since)
                    idle.erase(*found->second.idle_since);
                connections.erase(found);
            }
            // A crowd of connections gone leaves its heap behind unless handed back.
            if (peak_connections >= trim_after_connections && connections.size() * 4 < peak_connections) {
                peak_connections = connections.size();
                trim = true;
            }
        }
        if (trim)
            ::malloc_trim(0);
    }

    void set_idle(std::uint64_t id, bool is_idle)
    {
        std::lock_guard lock(mutex);
        auto found = connections.find(id);
        if (found == connections.end())
            return;
        if (is_idle) {
            mark_idle(id);
        } else if (found->second.idle_since) {
            idle.erase(*found->second.idle_since);
            found->second.idle_since.reset();
        }
    }

    // For an accept that found no descriptor: frees one if any connection idles.
    void close_longest_idle_connection()
    {
        std::lock_guard lock(mutex);
        close_longest_idle();
    }

private:
    void mark_idle(std::uint64_t id)
    {
        auto& connection = connections.at(id);
        if (connection.idle_since)
            return;
        connection.idle_since = ++next_idle;
        idle.emplace(*connection.idle_since, id);
    }

    // The connection leaves the count at once; its descriptor follows when
    // the close has run on its strand.
    bool close_longest_idle()
    {
        if (idle.empty())
            return false;
        auto oldest = idle.begin();
        auto found = connections.find(oldest->second);
        idle.erase(oldest);
        found->second.close();
        connections.erase(found);
        return true;
    }
};

namespace {

// Reads one request, answers it and says whether the connection may carry another.
template <typename Stream>
Task<bool> serve_one_request(HttpServer::State& state, Stream& stream, beast::flat_buffer& buffer,
    std::uint64_t connection, bool first)
{
    auto& tcp_stream = lowest_layer(stream);

    // Waiting for the next request on a kept-alive connection is idle time,
    // shorter before the first one; an idle connection may be closed to make
    // room for a new one. Once its first bytes arrive the whole request must
    // follow in time.
    if (buffer.size() == 0) {
        // What a large request grew stays with the connection otherwise.
        buffer.shrink_to_fit();
        state.set_idle(connection, true);
        tcp_stream.expires_after(first ? first_byte_timeout : idle_timeout);
        auto [code, read] = co_await stream.async_read_some(buffer.prepare(1024), as_tuple);
        if (code)
            co_return false;
        buffer.commit(read);
    }
    state.set_idle(connection, false);
    tcp_stream.expires_after(request_timeout);
    auto const deadline = std::chrono::steady_clock::now() + request_timeout;

    http::request_parser<http::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(body_limit);

    std::optional<BodyFailure> body_failure;
    auto [header_code, header_read] = co_await http::async_read_header(stream, buffer, parser, as_tuple);
    if (header_code == http::error::body_limit) {
        // Beast has parsed every field when it refuses the declared length.
        body_failure = BodyFailure { BodyFailure::Kind::TooLong, "length limit exceeded" };
    } else if (header_code == http::error::header_limit) {
        auto response = to_message(Response::empty(431), 11, false);
        co_await http::async_write(stream, response, as_tuple);
        co_return false;
    } else if (is_malformed_request(header_code)) {
        auto response = to_message(Response::empty(400), 11, false);
        co_await http::async_write(stream, response, as_tuple);
        co_return false;
    } else if (header_code) {
        // Closed, timed out or broken: nobody is left to answer.
        co_return false;
    }

    // Held until the request is answered and its body freed.
    BodyReservation reservation(state.body_budget);
    if (!body_failure && !parser.is_done()) {
        // A chunked body may grow to the limit. A peer left waiting past its
        // deadline is dropped like any request that does not arrive in time.
        auto const bytes = parser.content_length().value_or(body_limit);
        if (!co_await reservation.acquire(static_cast<std::size_t>(std::min(bytes, body_limit)), deadline))
            co_return false;
    }

    if (!body_failure) {
        auto const& head = parser.get();
        auto expect = head[http::field::expect];
        if (header_name_equals(expect, "100-continue") && !parser.is_done()) {
            http::response<http::empty_body> go_on(http::status::continue_, head.version());
            auto [code, written] = co_await http::async_write(stream, go_on, as_tuple);
            if (code)
                co_return false;
        }
        auto [body_code, body_read] = co_await http::async_read(stream, buffer, parser, as_tuple);
        if (body_code == beast::error::timeout || body_code == asio::error::operation_aborted)
            co_return false;
        if (body_code == http::error::body_limit)
            body_failure = BodyFailure { BodyFailure::Kind::TooLong, "length limit exceeded" };
        else if (body_code)
            body_failure = BodyFailure { BodyFailure::Kind::Unreadable, io_error(body_code).one_line() };
    }

    auto& message = parser.get();
    auto const version = message.version();
    // A body left unread makes the stream useless for a next request.
    bool const keep_alive = message.keep_alive() && !body_failure;
    auto request = to_request(message);
    request.peer = peer_address(tcp_stream);
    auto response = co_await state.router.dispatch(std::move(request), std::move(body_failure));
    auto reply = to_message(std::move(response), version, keep_alive);
    tcp_stream.expires_after(request_timeout);
    auto [write_code, written] = co_await http::async_write(stream, reply, as_tuple);
    co_return !write_code && keep_alive;
}

// A peer still sending a body we refused (413) would have its connection
// reset under it if we closed with its bytes unread, and would never see the
// answer. So read and drop what it sends, for a short while, before closing.
Task<> drain_before_close(beast::tcp_stream& stream)
{
    constexpr std::size_t drain_limit = 16 * 1024 * 1024;
    std::array<char, 65536> scratch;
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (drained < drain_limit) {
        auto [code, read] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple);
        if (code)
            break;
        drained += read;
    }
}

template <typename Stream>
Task<> serve_requests(HttpServer::State& state, Stream& stream, std::uint64_t connection)
{
    beast::flat_buffer buffer;
    bool first = true;
    while (co_await serve_one_request(state, stream, buffer, connection, first))
        first = false;
}

// Counted in the order of acceptance, so that the longest idle is known.
std::uint64_t track(HttpServer::State& state, std::shared_ptr<beast::tcp_stream> const& stream)
{
    return state.track([executor = stream->get_executor(), weak = std::weak_ptr(stream)] {
        asio::post(executor, [weak] {
            if (auto stream = weak.lock())
                stream->socket().close();
        });
    });
}

Task<> serve_connection(std::shared_ptr<HttpServer::State> state, std::shared_ptr<beast::tcp_stream> stream,
    std::uint64_t id)
{
    struct Forget {
        HttpServer::State& state;
        std::uint64_t id;
        ~Forget() { state.forget(id); }
    } forget { *state, id };

    if (!state->tls) {
        co_await serve_requests(*state, *stream, id);
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain_before_close(*stream);
        co_return;
    }

    // Until its handshake is done the connection counts as not yet started.
    beast::ssl_stream<beast::tcp_stream&> tls_stream(*stream, *state->tls);
    stream->expires_after(first_byte_timeout);
    auto [code] = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
    if (code)
        co_return;
    co_await serve_requests(*state, tls_stream, id);
    stream->expires_after(request_timeout);
    co_await tls_stream.async_shutdown(as_tuple);
}

}

HttpServer::HttpServer(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

HttpServer HttpServer::bind(asio::any_io_executor executor, std::vector<tcp::endpoint> const& addresses, Router router,
    std::optional<TlsFiles> tls, ServerLimits limits)
{
    auto state = std::make_shared<State>(executor, std::move(router), limits);
    if (tls) {
        state->tls.emplace(asio::ssl::context::tls_server);
        boost::system::error_code code;
        state->tls->use_certificate_chain_file(tls->certificate_chain.string(), code);
        if (code)
            throw io_error(code).context(fmt::format("load certificate chain {}", tls->certificate_chain.string()));
        state->tls->use_private_key_file(tls->private_key.string(), asio::ssl::context::pem, code);
        if (code)
            throw io_error(code).context(fmt::format("load private key {}", tls->private_key.string()));
    }

    std::optional<Error> last_failure;
    for (auto const& address : addresses) {
        auto& acceptor = state->acceptor;
        boost::system::error_code code;
        acceptor.open(address.protocol(), code);
        // An edge restarted at once must get its port back while the old
        // connections still sit in TIME_WAIT.
        if (!code)
            acceptor.set_option(tcp::acceptor::reuse_address(true), code);
        if (!code)
            acceptor.bind(address, code);
        if (!code)
            acceptor.listen(asio::socket_base::max_listen_connections, code);
        if (!code)
            return HttpServer(std::move(state));
        last_failure = io_error(code);
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    if (last_failure)
        throw *last_failure;
    throw Error("could not resolve to any address");
}

Task<HttpServer> HttpServer::bind(std::string listen, Router router)
{
    auto addresses = co_await resolve_listen_address(std::move(listen));
    co_return bind(co_await asio::this_coro::executor, addresses, std::move(router));
}

tcp::endpoint HttpServer::local_endpoint() const
{
    return m_state->acceptor.local_endpoint();
}

namespace {

Task<> accept_connections(std::shared_ptr<HttpServer::State> state)
{
    asio::steady_timer pause(state->acceptor.get_executor());
    std::uint64_t failures = 0;
    std::chrono::milliseconds delay = accept_retry_delay;
    while (true) {
        auto [code, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->executor), as_tuple);
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped)
                co_return;
        }
        if (code) {
            // Running out of descriptors passes: an idle connection makes
            // room, and a growing pause keeps the loop from spinning. One line
            // for the whole episode, not one per attempt.
            if (failures++ == 0)
                http_logger().warn("accept failed: {}", io_error(code).one_line());
            state->close_longest_idle_connection();
            pause.expires_after(delay);
            delay = std::min<std::chrono::milliseconds>(delay * 2, accept_retry_delay_limit);
            co_await pause.async_wait(as_tuple);
            continue;
        }
        if (failures) {
            http_logger().info("accepting connections again after {} failed attempts", failures);
            failures = 0;
            delay = accept_retry_delay;
        }
        auto executor = socket.get_executor();
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        auto id = track(*state, stream);
        asio::co_spawn(executor, serve_connection(state, std::move(stream), id), [](std::exception_ptr failure) {
            if (!failure)
                return;
            try {
                std::rethrow_exception(failure);
            } catch (Error const& error) {
                http_logger().warn("connection failed: {}", error.one_line());
            } catch (std::exception const& error) {
                http_logger().warn("connection failed: {}", error.what());
            }
        });
    }
}

}

Task<> HttpServer::serve()
{
    // The acceptor lives on its own strand, so that stop() can close it from
    // any thread. Not a coroutine itself: the loop must not need this object,
    // which may have moved by the time it runs.
    return asio::co_spawn(m_state->acceptor.get_executor(), accept_connections(m_state), asio::use_awaitable);
}

std::future<void> HttpServer::start()
{
    return asio::co_spawn(m_state->executor, serve(), asio::use_future);
}

void HttpServer::stop()
{
    std::map<std::uint64_t, State::Connection> connections;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        connections.swap(m_state->connections);
        m_state->idle.clear();
    }
    asio::post(m_state->acceptor.get_executor(), [state = m_state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    for (auto& [id, connection] : connections)
        connection.close();
}

}
