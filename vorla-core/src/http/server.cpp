#include "vorla-core/http/server.hpp"

#include "connection.hpp"
#include "io_error.hpp"
#include "server_state.hpp"
#include "vorla-core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>

namespace vorla::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto accept_retry_delay = std::chrono::milliseconds(50);
constexpr auto accept_retry_delay_limit = std::chrono::seconds(1);
// Closes of connections at the cap run on the connections' own threads, while
// accepts go on here; past this many still pending, accepting waits for them
// (a little while at most), or it would take the descriptors they are about
// to free and run out.
constexpr std::size_t closes_pending_limit = 16;
constexpr auto close_wait_step = std::chrono::milliseconds(1);
constexpr int close_wait_steps = 100;

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// "127.0.0.1:8443", "[::1]:8443".
std::string endpoint_text(tcp::endpoint const& endpoint)
{
    auto const address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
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
        // "Address already in use" alone does not say which one.
        last_failure = io_error(code).context(fmt::format("listen on {}", endpoint_text(address)));
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    if (last_failure)
        throw *last_failure;
    throw Error("could not resolve to any address");
}

Task<HttpServer> HttpServer::bind(std::string listen, Router router, ServerLimits limits)
{
    auto addresses = co_await resolve_listen_address(std::move(listen));
    co_return bind(co_await asio::this_coro::executor, addresses, std::move(router), std::nullopt, std::move(limits));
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
        for (int step = 0; *state->closing > closes_pending_limit && step < close_wait_steps; ++step) {
            pause.expires_after(close_wait_step);
            co_await pause.async_wait(as_tuple);
        }
        auto [code, socket] = co_await state->acceptor.async_accept(state->connection_executor(), as_tuple);
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped)
                co_return;
        }
        if (code) {
            // Running out of descriptors passes: a waiting connection makes
            // room, and a growing pause keeps the loop from spinning. One line
            // for the whole episode, not one per attempt.
            if (failures++ == 0)
                logger("vorla::http").warn("accept failed: {}", io_error(code).one_line());
            state->note_shed();
            state->close_one_waiting();
            pause.expires_after(delay);
            delay = std::min<std::chrono::milliseconds>(delay * 2, accept_retry_delay_limit);
            co_await pause.async_wait(as_tuple);
            continue;
        }
        if (failures) {
            logger("vorla::http").info("accepting connections again after {} failed attempts", failures);
            failures = 0;
            delay = accept_retry_delay;
        }
        start_connection(state, std::move(socket));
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
    auto connections = m_state->stop_tracking();
    asio::post(m_state->acceptor.get_executor(), [state = m_state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    for (auto& [id, connection] : connections)
        connection.close();
}

}
