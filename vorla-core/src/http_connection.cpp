#include "http_connection.hpp"

#include "http_io_error.hpp"
#include "vorla-core/http_status.hpp"
#include "vorla-core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <chrono>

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

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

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

void start_connection(std::shared_ptr<HttpServer::State> const& state, tcp::socket socket)
{
    auto executor = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto id = track(*state, stream);
    asio::co_spawn(executor, serve_connection(state, std::move(stream), id), [](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (Error const& error) {
            logger("vorla::http").warn("connection failed: {}", error.one_line());
        } catch (std::exception const& error) {
            logger("vorla::http").warn("connection failed: {}", error.what());
        }
    });
}

}
