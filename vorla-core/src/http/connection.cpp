/*
 * Serves each accepted TCP connection of the HTTP server. start_connection wraps the socket in a
 * shared stream, gives the server state a callback that can close it, and spawns serve_connection;
 * that coroutine's guard removes the connection from the state however it ends. Plain connections
 * go through serve_requests, then are half-closed and drained; TLS ones go to
 * serve_tls_connection. The http_session helpers judge a request head (malformed input, transfer
 * codings, Host), turn it into a Request, name the peer for tracking and build the response
 * message.
 */
#include "connection.hpp"

#include "session.hpp"
#include "vorla-core/http/status.hpp"
#include "vorla-core/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace vorla::core {

using namespace http_session;
using asio::ip::tcp;

namespace http_session {

bool is_malformed_request(beast::error_code const& code)
{
    // The category is taken from bad_target to reach Beast's HTTP error category. end_of_stream
    // and partial_message are left out because they mean the peer stopped sending, not that it
    // sent something bad.
    return code && code.category() == make_error_code(http::error::bad_target).category()
        && code != http::error::end_of_stream && code != http::error::partial_message;
}

// Returns the status to refuse with, or 0 to accept. With no Transfer-Encoding field it returns 0;
// under HTTP/1.0, or when the caller passes chunked as false, it returns 400.
unsigned refused_transfer_coding(http::request_header<> const& head, bool chunked)
{
    auto const fields = head.equal_range(http::field::transfer_encoding);
    if (fields.first == fields.second)
        return 0;
    if (head.version() < 11 || !chunked)
        return 400;
    // Every field holds a list; empty elements do not count.
    std::vector<std::string_view> codings;
    for (auto field = fields.first; field != fields.second; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            auto const comma = list.find(',');
            auto element = list.substr(0, comma);
            auto const first = element.find_first_not_of(" \t");
            if (first != std::string_view::npos)
                codings.push_back(element.substr(first, element.find_last_not_of(" \t") + 1 - first));
            // A trailing comma leaves an empty list, so the loop ends there.
            list = comma == std::string_view::npos ? std::string_view {} : list.substr(comma + 1);
        }
    }
    // A single coding, or a list whose elements are all empty, passes.
    if (codings.size() <= 1)
        return 0;
    // chunked may be applied once only; any other coding under it would reach
    // the handlers undecoded.
    bool const chunked_twice = std::any_of(codings.begin(), codings.end() - 1,
        [](std::string_view coding) { return header_name_equals(coding, "chunked"); });
    // For "chunked, chunked" the first chunked comes before the last element, giving 400. For
    // "gzip, chunked" no chunked does, giving 501.
    return chunked_twice ? 400 : 501;
}

// HTTP/1.1 needs exactly one Host field; HTTP/1.0 may leave it out. Two Host fields fail even when
// they are equal.
bool has_valid_host(http::request_header<> const& head)
{
    auto const [first, last] = head.equal_range(http::field::host);
    auto const hosts = std::distance(first, last);
    if (hosts == 0)
        return head.version() < 11;
    return hosts == 1 && is_valid_host(first->value());
}

Request to_request(http::request_header<> const& head)
{
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    // The split is at the first '?': "/a?b?c" gives path "/a" and query "b?c". "/a?" gives an
    // empty query, and with no '?' the query keeps its default.
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    for (auto const& field : head)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    return request;
}

std::string source_of(tcp::socket const& socket)
{
    beast::error_code failure;
    auto peer = socket.remote_endpoint(failure);
    // An unknown peer gives an empty source.
    if (failure)
        return {};
    auto address = peer.address();
    if (address.is_v4())
        return address.to_string();
    auto v6 = address.to_v6();
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // Other IPv6 peers keep only their first 8 bytes, so 2001:db8:1:2:3:4:5:6 becomes
    // "2001:db8:1:2::/64". All addresses in one /64 share one source.
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

http::response<http::string_body> to_message(Response response, unsigned version, bool keep_alive)
{
    http::response<http::string_body> message;
    message.version(version);
    message.result(response.status);
    // An unknown status gets an empty reason; prepare_payload then fills in the body length
    // fields.
    message.reason(reason_phrase(response.status).value_or(""));
    for (auto& [name, value] : response.headers)
        message.insert(name, value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    return message;
}

}

namespace {

// A peer still sending a body we refused (413) would have its connection
// reset under it if we closed with its bytes unread, and would never see the
// answer. So read and drop what it sends, for a short while, before closing.
Task<> drain_before_close(beast::tcp_stream& stream)
{
    // Draining stops after 16 MiB, after 2 seconds, or on the first error, end of stream included.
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

// Counted in the order of acceptance, so that the longest waiting is known.
std::uint64_t track(HttpServer::State& state, std::shared_ptr<beast::tcp_stream> const& stream)
{
    // The close is posted to the stream's executor so it runs where the stream's operations run.
    // The weak pointer keeps a finished connection from being held alive, and closing counts
    // closes posted but not yet run.
    return state.track(source_of(stream->socket()), [executor = stream->get_executor(), weak = std::weak_ptr(stream), closing = state.closing] {
        ++*closing;
        asio::post(executor, [weak, closing] {
            if (auto stream = weak.lock())
                stream->socket().close();
            --*closing;
        });
    });
}

Task<> serve_connection(std::shared_ptr<HttpServer::State> state, std::shared_ptr<beast::tcp_stream> stream,
    std::uint64_t id)
{
    // The destructor runs on every exit from the coroutine, a thrown one too, so the state always
    // forgets this id.
    struct Forget {
        HttpServer::State& state;
        std::uint64_t id;
        ~Forget() { state.forget(id); }
    } forget { *state, id };

    if (!state->tls) {
        co_await serve_requests(*state, *stream, *stream, id);
        beast::error_code ignored;
        // Shutting down the send side tells the peer the answer is complete, while its unread
        // bytes are still read below.
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain_before_close(*stream);
        co_return;
    }

    co_await serve_tls_connection(*state, *stream, id);
}

}

void start_connection(std::shared_ptr<HttpServer::State> const& state, tcp::socket socket)
{
    auto executor = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto id = track(*state, stream);
    // Only a failure that escapes serve_connection reaches here; it is logged, and nothing else is
    // done.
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
