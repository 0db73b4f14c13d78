#pragma once

// The request loop of one connection, written once for both the plain and the
// TLS stream. Each is instantiated in a translation unit of its own, so that
// the Beast code compiles in two halves.

#include "io_error.hpp"
#include "server_state.hpp"
#include "vorla-core/http/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorla::core::http_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto first_byte_timeout = std::chrono::seconds(10);
inline constexpr auto request_timeout = std::chrono::seconds(30);
inline constexpr auto idle_timeout = std::chrono::seconds(60);
inline constexpr std::uint32_t header_limit = 64 * 1024;
inline constexpr std::uint64_t body_limit = 2 * 1024 * 1024;

inline constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The peer sent something that is not HTTP, as opposed to leaving early.
bool is_malformed_request(beast::error_code const& code);
// The status that refuses a request's Transfer-Encoding, or 0 when its body
// can be read: only "chunked" alone frames a body here. When the final coding
// is not chunked the body's end is unknown, and reading on would take the body
// for the next request (400); chunked under another coding frames a body this
// server cannot decode (501). HTTP/1.0 has no transfer codings: its framing
// is faulty (400). chunked is whether the parser reads the body as chunked.
unsigned refused_transfer_coding(http::request_header<> const& head, bool chunked);
// Whether a request names its host as it must (RFC 9112, section 3.2):
// HTTP/1.1 in exactly one Host field, HTTP/1.0 in at most one, and its value
// one host with an optional port, or empty.
bool has_valid_host(http::request_header<> const& head);
// The request of a head; its body is read, if at all, after the head is checked.
Request to_request(http::request_header<> const& head);
// What the server's limits count a connection against: its peer's address,
// an IPv6 one by its /64, which one subscriber usually holds whole; "" when
// the peer is gone.
std::string source_of(asio::ip::tcp::socket const& socket);
http::response<http::string_body> to_message(Response response, unsigned version, bool keep_alive);

// Writes a whole message. The deadline is renewed on every write that makes
// progress, so a large answer to a slow but live reader is not cut off while a
// reader that stops taking bytes still is.
template <typename Stream, typename Body>
Task<bool> write_message(Stream& stream, beast::tcp_stream& tcp_stream, http::response<Body>& message)
{
    http::response_serializer<Body> serializer(message);
    while (!serializer.is_done()) {
        tcp_stream.expires_after(request_timeout);
        auto [code, written] = co_await http::async_write_some(stream, serializer, as_tuple);
        if (code)
            co_return false;
    }
    co_return true;
}

// Reads one request, answers it and says whether the connection may carry another.
template <typename Stream>
Task<bool> serve_one_request(HttpServer::State& state, Stream& stream, beast::tcp_stream& tcp_stream,
    beast::flat_buffer& buffer, std::uint64_t connection, HttpServer::State::Activity& activity,
    std::string const& source, bool first)
{
    // Waiting for the next request on a kept-alive connection is idle time,
    // shorter before the first one. Once its first bytes arrive the whole
    // request must follow in time: one deadline, which a peer trickling its
    // head or body a byte at a time does not move. Until the request is whole,
    // and again from when its answer is written, the connection may be closed
    // at the cap to make room for a new one.
    if (buffer.size() == 0) {
        // What a large request grew stays with the connection otherwise.
        buffer.shrink_to_fit();
        // Between requests the connection waits since its answer was written:
        // closing it loses nothing once that answer is taken.
        activity.loses_nothing = !first;
        tcp_stream.expires_after(first ? first_byte_timeout : idle_timeout);
        auto [code, read] = co_await stream.async_read_some(buffer.prepare(1024), as_tuple);
        if (code)
            co_return false;
        buffer.commit(read);
    }
    // A request has begun: it still counts as waiting, but closing it now
    // loses it.
    activity.loses_nothing = false;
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

    // Which host the request is for must be unambiguous.
    if (!has_valid_host(parser.get())) {
        auto response = to_message(Response::empty(400), 11, false);
        co_await http::async_write(stream, response, as_tuple);
        co_return false;
    }

    // A body whose end is not known cannot be skipped: answer and close.
    if (auto refused = refused_transfer_coding(parser.get(), parser.chunked())) {
        auto response = to_message(Response::empty(refused), 11, false);
        co_await http::async_write(stream, response, as_tuple);
        co_return false;
    }

    auto request = to_request(parser.get());
    request.source = source;
    auto const version = parser.get().version();
    bool keep_alive = parser.get().keep_alive() && !body_failure;
    std::optional<Response> response;
    auto checked = HeadChecked::No;
    // Held until the request is answered and its body freed.
    BodyReservation reservation(state.body_budget);
    if (!body_failure && !parser.is_done()) {
        // Nothing of a body is held for a request its head already refuses,
        // such as one without its route's token: it is answered at once, and
        // the body left unread closes the connection.
        auto checking = state.router.check_head(request);
        auto verdict = co_await std::move(checking);
        checked = HeadChecked::Yes;
        if (verdict.refusal || !verdict.reads_body) {
            response = std::move(verdict.refusal);
            keep_alive = false;
        } else {
            // Shown its token: at the cap, new connections of other
            // addresses give way before it.
            state.admitted(activity, connection);
            // A chunked body may grow to the limit. A peer left waiting past its
            // deadline is dropped like any request that does not arrive in time.
            auto const bytes = parser.content_length().value_or(body_limit);
            auto acquiring = reservation.acquire(source, std::move(verdict.credential),
                static_cast<std::size_t>(std::min(bytes, body_limit)), deadline, co_await asio::this_coro::executor,
                [&tcp_stream] { tcp_stream.cancel(); });
            auto const grant = co_await std::move(acquiring);
            if (grant == BodyBudget::Grant::TimedOut)
                co_return false;
            if (grant == BodyBudget::Grant::SourceFull || grant == BodyBudget::Grant::CredentialFull) {
                // Told so at once; the body it then sends is never read, so
                // the connection closes.
                body_failure = BodyFailure { BodyFailure::Kind::SourceBusy,
                    grant == BodyBudget::Grant::SourceFull ? "too many request bodies under way from this address"
                                                           : "too many request bodies under way with this token" };
                keep_alive = false;
            } else {
                auto expect = parser.get()[http::field::expect];
                if (header_name_equals(expect, "100-continue")) {
                    http::response<http::empty_body> go_on(http::status::continue_, version);
                    auto [code, written] = co_await http::async_write(stream, go_on, as_tuple);
                    if (code)
                        co_return false;
                }
                // Read a piece at a time, so that the budget sees the body's pace.
                beast::error_code body_code;
                while (!parser.is_done() && !body_code && !reservation.evicted()) {
                    auto [code, read] = co_await http::async_read_some(stream, buffer, parser, as_tuple);
                    body_code = code;
                    reservation.add_received(read);
                }
                reservation.read_whole();
                if (!parser.is_done() && reservation.evicted()) {
                    // Its room went to a body that arrives at once; told to
                    // come back, as a source past its share is.
                    body_failure = BodyFailure { BodyFailure::Kind::TooSlow,
                        "the request body arrived too slowly while others waited" };
                } else if (body_code == beast::error::timeout || body_code == asio::error::operation_aborted) {
                    co_return false;
                } else if (body_code == http::error::body_limit) {
                    body_failure = BodyFailure { BodyFailure::Kind::TooLong, "length limit exceeded" };
                } else if (body_code) {
                    body_failure = BodyFailure { BodyFailure::Kind::Unreadable, io_error(body_code).one_line() };
                }
                // A body left unread makes the stream useless for a next request.
                keep_alive = keep_alive && !body_failure;
            }
        }
    }
    // A body that came with its head may be parsed with it already.
    if (!response)
        request.body = std::move(parser.get().body());

    state.at_work(activity, connection);
    if (!response) {
        auto dispatching = state.router.dispatch(std::move(request), std::move(body_failure), checked);
        response = co_await std::move(dispatching);
    }
    auto reply = to_message(std::move(*response), version, keep_alive);
    state.writing(activity, connection);
    co_return co_await write_message(stream, tcp_stream, reply) && keep_alive;
}

// Serves requests until the connection may carry no more; tcp_stream is the
// stream itself, or the connection under its TLS layer.
template <typename Stream>
Task<> serve_requests(HttpServer::State& state, Stream& stream, beast::tcp_stream& tcp_stream, std::uint64_t connection)
{
    beast::flat_buffer buffer;
    // The source of a connection does not change: asked once, not per request.
    auto const source = source_of(tcp_stream.socket());
    auto const activity = state.activity(connection);
    bool first = true;
    while (co_await serve_one_request(state, stream, tcp_stream, buffer, connection, *activity, source, first))
        first = false;
    // What is left (draining, a close_notify) the cap may cut short.
    state.finished(connection);
}

// The TLS half: handshake, requests, close_notify.
Task<> serve_tls_connection(HttpServer::State& state, beast::tcp_stream& stream, std::uint64_t connection);

}
