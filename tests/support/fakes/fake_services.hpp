#pragma once

#include "fake_cloudflare.hpp"
#include "fake_doh.hpp"

#include <vorla-core/http/server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorla::test {

// The fake Cloudflare API and the fake DoH resolver on one HTTP server of
// their own (own I/O threads), for as long as the object lives. Point
// VORLA_CLOUDFLARE_API at api_base() and VORLA_DOH_URL at doh_url().
class FakeServices {
public:
    // More routes on the same server, such as a control API over the fakes.
    using ExtraRoutes = std::function<void(core::Router&, FakeCloudflare&, FakeDoh&)>;

    explicit FakeServices(boost::asio::ip::tcp::endpoint listen = loopback(), ExtraRoutes extra_routes = {});
    ~FakeServices();
    FakeServices(FakeServices const&) = delete;
    FakeServices& operator=(FakeServices const&) = delete;

    FakeCloudflare& cloudflare() { return m_cloudflare; }
    FakeDoh& doh() { return m_doh; }
    FakeCloudflare const& cloudflare() const { return m_cloudflare; }
    FakeDoh const& doh() const { return m_doh; }

    boost::asio::ip::tcp::endpoint endpoint() const;
    std::string base_url() const; // "http://127.0.0.1:PORT"
    std::string api_base() const; // base_url() + "/client/v4"
    std::string doh_url() const;  // base_url() + "/dns-query"

    // 127.0.0.1 with a port the system picks.
    static boost::asio::ip::tcp::endpoint loopback();

private:
    FakeCloudflare m_cloudflare;
    FakeDoh m_doh;
    boost::asio::io_context m_context;
    std::optional<core::HttpServer> m_server;
    std::vector<std::thread> m_threads;
};

}
