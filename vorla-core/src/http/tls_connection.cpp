/*
 * Serves one connection over TLS: the handshake must finish within the first-byte timeout, then
 * the shared request loop runs on the TLS stream, then a close_notify is sent. A failed handshake
 * ends the connection without serving it.
 */
#include "session.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace vorla::core::http_session {

Task<> serve_tls_connection(HttpServer::State& state, beast::tcp_stream& stream, std::uint64_t connection)
{
    // Until its handshake is done the connection counts as not yet started.
    beast::ssl_stream<beast::tcp_stream&> tls_stream(stream, *state.tls);
    stream.expires_after(first_byte_timeout);
    auto [code] = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
    if (code)
        co_return;
    co_await serve_requests(state, tls_stream, stream, connection);
    // The shutdown gets a fresh deadline of its own, not what is left of the last request's.
    stream.expires_after(request_timeout);
    co_await tls_stream.async_shutdown(as_tuple);
}

}
