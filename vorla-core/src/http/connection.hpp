#pragma once

#include "server_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vorla::core {

// Counts an accepted connection against the cap and serves its requests in a
// coroutine of its own, until it closes; a failure that escapes is logged.
void start_connection(std::shared_ptr<HttpServer::State> const& state, boost::asio::ip::tcp::socket socket);

}
