#include "vorlad/ingress/reconciler.hpp"

#include "api_fixture.hpp"

#include <e2e_road.hpp>
#include "matchers.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vorla::edge::test_api {
namespace {

using namespace test::matchers;

// Requests in flight together: the context runs on a thread of its own, and
// each reply is taken together with the hub's peers and the Traefik file as
// they are the moment the reply is ready.
class Coalescing : public ApiTest {
protected:
    struct Answer {
        unsigned status = 0;
        std::string body;
        std::vector<std::string> peers;
        std::string file;

        std::string error() const { return nlohmann::json::parse(body).at("error"); }
    };

    ~Coalescing() override
    {
        m_work.reset();
        if (m_worker.joinable())
            m_worker.join();
    }

    std::future<Answer> start(std::string method, std::string path, std::optional<std::string> body,
        std::string const& token)
    {
        if (!m_worker.joinable()) {
            io.restart();
            m_work.emplace(io.get_executor());
            m_worker = std::thread([this] { io.run(); });
        }
        auto answer = std::make_shared<std::promise<Answer>>();
        auto request = request_for(std::move(method), std::move(path), std::move(body), bearer(token));
        boost::asio::co_spawn(io, api().dispatch(std::move(request)),
            [this, answer](std::exception_ptr failure, core::Response response) {
                if (failure) {
                    answer->set_exception(failure);
                    return;
                }
                answer->set_value(Answer { response.status, response.body, wg->last_peers(), traefik_file() });
            });
        return answer->get_future();
    }

    std::future<Answer> start_expose(Registered const& node, std::string const& name, std::string const& host)
    {
        nlohmann::json body { { "name", name }, { "host", host }, { "port", 80 } };
        return start("POST", "/v1/nodes/" + node.id + "/services", body.dump(), node.token);
    }

    std::future<Answer> start_register(std::string const& name)
    {
        nlohmann::json body { { "name", name }, { "public_key", wg::generate_keypair().public_key } };
        return start("POST", "/v1/register", body.dump(), ENROLLMENT);
    }

    // Holds the backend, starts one exposure whose reconciliation is then held
    // inside the peer push, and gives its reply to come.
    std::future<Answer> hold_a_running_reconciliation(Registered const& node)
    {
        auto calls = wg->entered();
        wg->hold();
        auto running = start_expose(node, "first", "first.example.com");
        EXPECT_TRUE(test::eventually([&] { return wg->entered() == calls + 1; }));
        return running;
    }

    // Each exposure answered 200 with its host in the file, the registration
    // with its node's peer on the hub.
    static void expect_seen(std::vector<std::pair<std::future<Answer>*, char const*>> const& exposures,
        std::future<Answer>& registration)
    {
        for (auto [pending, host] : exposures) {
            auto answer = pending->get();
            EXPECT_EQ(answer.status, 200u) << answer.body;
            EXPECT_THAT(answer.file, HasSubstr(host));
        }
        auto registered = registration.get();
        ASSERT_EQ(registered.status, 200u) << registered.body;
        auto tunnel_ip = nlohmann::json::parse(registered.body).at("tunnel_ip").get<std::string>();
        EXPECT_THAT(registered.peers, Contains(tunnel_ip + "/32"));
    }

    void await_waiting(std::size_t requests)
    {
        EXPECT_TRUE(test::eventually([&] { return state().reconciler->waiting() == requests; }))
            << state().reconciler->waiting() << " waiting";
    }

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_worker;
};

TEST_F(Coalescing, RequestsThatWaitedTogetherShareOneRunAndEachSeesItsOwnChange)
{
    auto a = register_node("a");
    auto b = register_node("b");
    auto c = register_node("c");
    auto calls = wg->entered();

    auto first = hold_a_running_reconciliation(a);
    auto exposed_b = start_expose(b, "web", "b.example.com");
    auto exposed_c = start_expose(c, "web", "c.example.com");
    auto registered = start_register("d");
    await_waiting(3);
    wg->release();

    expect_seen({ { &first, "first.example.com" }, { &exposed_b, "b.example.com" }, { &exposed_c, "c.example.com" } },
        registered);
    // The three that waited behind the first run shared the second.
    EXPECT_EQ(wg->entered(), calls + 2);
}

// A run reads the hub before the store: who asks while the hub is being read
// is still in that run, and sees its own change in it.
TEST_F(Coalescing, RequestsThatAskWhileTheHubIsReadJoinThatRun)
{
    auto a = register_node("a");
    auto b = register_node("b");
    auto calls = wg->entered();
    auto reads = wg->reads();

    wg->hold_reads();
    auto first = start_expose(a, "web", "a.example.com");
    EXPECT_TRUE(test::eventually([&] { return wg->reads() == reads + 1; }));
    auto second = start_expose(b, "web", "b.example.com");
    auto registered = start_register("c");
    // The first caller's item and the two that came after, none gathered yet.
    await_waiting(3);
    wg->release_reads();

    expect_seen({ { &first, "a.example.com" }, { &second, "b.example.com" } }, registered);
    EXPECT_EQ(wg->entered(), calls + 1);
    EXPECT_EQ(wg->reads(), reads + 1);
}

TEST_F(Coalescing, AFailedRunFailsTheChangesThatWaitedOnItAndAnswersAStoredRegistration)
{
    auto a = register_node("a");
    auto b = register_node("b");
    auto e = register_node("e");
    ASSERT_EQ(expose(b, { { "name", "old" }, { "host", "old.example.com" }, { "port", 80 } }).status, 200u);
    auto calls = wg->entered();

    auto first = hold_a_running_reconciliation(a);
    wg->fail_with("peer push failed");
    std::vector<std::future<Answer>> waiting;
    waiting.push_back(start_expose(b, "web", "web.example.com"));
    waiting.push_back(start("DELETE", "/v1/nodes/" + b.id + "/services/old", std::nullopt, b.token));
    waiting.push_back(start("DELETE", "/v1/nodes/" + e.id, std::nullopt, e.token));
    // A registration is answered as stored once its row is: a node told 500
    // would register again into a second row.
    auto registration = start_register("c");
    await_waiting(waiting.size() + 1);
    wg->release();

    EXPECT_EQ(first.get().status, 200u);
    for (auto& pending : waiting) {
        auto answer = pending.get();
        EXPECT_EQ(answer.status, 500u) << answer.body;
        EXPECT_EQ(answer.error(), "peer push failed");
    }
    auto const registered = registration.get();
    EXPECT_EQ(registered.status, 200u) << registered.body;
    EXPECT_EQ(wg->entered(), calls + 2);
    // The store changes stay, as after any failed reconciliation.
    EXPECT_TRUE(store->service_by_name(b.id, "web"));
    EXPECT_FALSE(store->service_by_name(b.id, "old"));
    EXPECT_TRUE(store->node_by_name("c"));
    EXPECT_FALSE(store->node_by_id(e.id));
}

}
}
