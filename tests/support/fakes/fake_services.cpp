/*
 * Puts both fakes' routes, plus any extra ones, on one HTTP server that runs on a private
 * io_context served by two threads. The destructor stops the server, then the context, then joins
 * the threads, so they return even while stalled handlers still wait on their day-long timers.
 */
#include "fake_services.hpp"

#include <fmt/format.h>

namespace vorla::test {

FakeServices::FakeServices(boost::asio::ip::tcp::endpoint listen, ExtraRoutes extra_routes)
{
    core::Router router;
    m_cloudflare.add_routes(router);
    m_doh.add_routes(router);
    if (extra_routes)
        extra_routes(router, m_cloudflare, m_doh);
    // All routes must be added before the router is moved into the server.
    m_server.emplace(core::HttpServer::bind(m_context.get_executor(), { listen }, std::move(router)));
    m_server->start();
    for (int i = 0; i < 2; ++i)
        m_threads.emplace_back([this] { m_context.run(); });
}

FakeServices::~FakeServices()
{
    m_server->stop();
    m_context.stop();
    for (auto& thread : m_threads)
        thread.join();
}

boost::asio::ip::tcp::endpoint FakeServices::endpoint() const
{
    return m_server->local_endpoint();
}

std::string FakeServices::base_url() const
{
    auto bound = endpoint();
    auto address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    return fmt::format("http://{}:{}", address, bound.port());
}

std::string FakeServices::api_base() const
{
    return base_url() + "/client/v4";
}

std::string FakeServices::doh_url() const
{
    return base_url() + "/dns-query";
}

boost::asio::ip::tcp::endpoint FakeServices::loopback()
{
    return { boost::asio::ip::address_v4::loopback(), 0 };
}

}
