// The DNS steps of exposure, withdrawal and removal, against the fake
// provider API and resolver over loopback HTTP.
#include "vorlad/api/api_services.hpp"
#include "vorlad/dns/host_locks.hpp"

#include "api_fixture.hpp"
#include "matchers.hpp"

#include <fakes/fake_services.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>

namespace vorla::edge::test_api {
namespace {

using namespace test::matchers;

// The record content written to the fake provider, and the answer the fake resolver gives for a
// host that counts as resolved.
constexpr char const* PUBLIC_IP = "203.0.113.10";
// Passed to build_dns_provider as the hub key of this edge.
constexpr char const* HUB_KEY = "the hub key of this edge";

class Dns : public ApiTest {
protected:
    // Sets up the fakes and points the provider at them through the environment before
    // build_dns_provider runs. The destructor removes the variables so later tests see none of
    // them.
    Dns()
    {
        // The fake provider needs the example.com zone before records under it can be written.
        m_fakes.cloudflare().add_zone("example.com");
        ::setenv("VORLA_CLOUDFLARE_API", m_fakes.api_base().c_str(), 1);
        ::setenv("VORLA_DOH_URL", m_fakes.doh_url().c_str(), 1);
        DnsConfig section;
        section.zone = "example.com";
        section.api_token = test::FakeCloudflare::default_api_token;
        section.public_ip = PUBLIC_IP;
        config.dns = section;
        // The fixture's dns member is replaced with a provider built from the same section that
        // config.dns now carries.
        dns = build_dns_provider(section, HUB_KEY);
    }
    ~Dns() override
    {
        ::unsetenv("VORLA_CLOUDFLARE_API");
        ::unsetenv("VORLA_DOH_URL");
    }

    // The hosts that resolve at once, so that no exposure waits.
    void resolvable(std::string const& host) { m_fakes.doh().set_answer(host, { PUBLIC_IP }); }

    // Sorted so that comparisons do not depend on the order in which the fake keeps its records.
    std::vector<std::string> record_names()
    {
        std::vector<std::string> names;
        for (auto const& record : m_fakes.cloudflare().records())
            names.push_back(record.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Counts every request with this HTTP method that the fake provider API has received since the
    // fixture began.
    std::size_t requests(std::string const& method)
    {
        auto all = m_fakes.cloudflare().requests();
        return std::count_if(all.begin(), all.end(), [&](auto const& r) { return r.method == method; });
    }

    // Counts resolver queries whose "name" parameter is this host. A new query shows that an
    // exposure has started waiting for the host.
    std::size_t resolver_checks(std::string const& host)
    {
        auto all = m_fakes.doh().requests();
        return std::count_if(all.begin(), all.end(), [&](auto const& r) { return r.query_value("name") == host; });
    }

    // auth is sent as null, so none of these services has authentication.
    static nlohmann::json service(std::string name, std::string host, std::string prefix)
    {
        return { { "name", name }, { "host", host }, { "port", 80 }, { "path_prefix", prefix }, { "auth", nullptr } };
    }

    test::FakeServices m_fakes;
};

// The record must exist and be asked about before the route reaches the Traefik file.
TEST_F(Dns, AnExposureWritesTheRecordAndAwaitsItBeforeTheRoutePublishes)
{
    resolvable("a.example.com");
    auto home = register_node("home");
    ASSERT_EQ(expose(home, service("web", "a.example.com", "/")).status, 200u);
    EXPECT_EQ(record_names(), std::vector<std::string> { "a.example.com" });
    EXPECT_EQ(m_fakes.cloudflare().records().at(0).content, PUBLIC_IP);
    // At least one resolver query shows that the exposure waited for its host before publishing.
    EXPECT_FALSE(m_fakes.doh().requests().empty());
    EXPECT_THAT(traefik_file(), HasSubstr("a.example.com"));
}

// A refused record stores nothing: a new service has no row that a later
// reconciliation would publish, and a service being moved keeps its row as
// it was, with its route.
TEST_F(Dns, ARefusedRecordAnswers500AndLeavesTheStoreAsItWas)
{
    resolvable("a.example.com");
    resolvable("c.example.com");
    auto home = register_node("home");
    ASSERT_EQ(expose(home, service("web", "a.example.com", "/")).status, 200u);
    auto const stored = store->service_by_name(home.id, "web");
    // A provider-style failure body that the fake returns with status 403 in place of a success.
    std::string const refusal = R"({"success":false,"errors":[{"code":9109,"message":"no"}],"messages":[],"result":null})";

    struct Case {
        std::string what;
        nlohmann::json body;
    };
    for (auto const& c : { Case { "a new service", service("new", "b.example.com", "/") },
             Case { "a service moved to another host", service("web", "b.example.com", "/") } }) {
        // fail_next affects only the next POST, so the "other" exposure below reaches the provider
        // normally.
        m_fakes.cloudflare().fail_next("POST", 403, refusal);
        auto reply = expose(home, c.body);
        EXPECT_EQ(reply.status, 500u) << c.what;
        EXPECT_THAT(reply.error(), HasSubstr("cloudflare upsert b.example.com failed")) << c.what;
        // The new service left no row behind. In the second case no service named "new" was ever
        // exposed, so this also holds there.
        EXPECT_FALSE(store->service_by_name(home.id, "new")) << c.what;
        // The moved service's row matches the copy taken before both cases, so it still points at
        // a.example.com.
        EXPECT_EQ(store->service_by_name(home.id, "web"), stored) << c.what;
        // The next exposure's reconciliation publishes nothing of it.
        ASSERT_EQ(expose(home, service("other", "c.example.com", "/")).status, 200u);
        // Were a row for b.example.com stored, this reconciliation would have published it.
        EXPECT_THAT(traefik_file(), Not(HasSubstr("b.example.com"))) << c.what;
        EXPECT_THAT(traefik_file(), HasSubstr("a.example.com")) << c.what;
    }
}

TEST_F(Dns, AHostsRecordGoesOnlyWithItsLastService)
{
    resolvable("a.example.com");
    resolvable("b.example.com");
    auto home = register_node("home");
    auto attic = register_node("attic");
    ASSERT_EQ(expose(home, service("one", "a.example.com", "/one")).status, 200u);
    ASSERT_EQ(expose(home, service("two", "a.example.com", "/two")).status, 200u);
    ASSERT_EQ(expose(attic, service("three", "b.example.com", "/")).status, 200u);
    ASSERT_EQ(expose(home, service("four", "b.example.com", "/four")).status, 200u);
    // Withdraws one of home's services by name with home's own token and returns only the status.
    auto withdraw = [&](std::string const& name) {
        return call("DELETE", "/v1/nodes/" + home.id + "/services/" + name, std::nullopt, bearer(home.token)).status;
    };

    // "two" still uses a.example.com, so withdrawing "one" deletes no record.
    EXPECT_EQ(withdraw("one"), 200u);
    // Withdrawing a name the node does not have still answers 200 and sends nothing to the
    // provider.
    EXPECT_EQ(withdraw("nothing"), 200u);
    EXPECT_EQ(requests("DELETE"), 0u);
    // "two" was the last service on a.example.com, so its record goes and b.example.com's stays.
    EXPECT_EQ(withdraw("two"), 200u);
    EXPECT_EQ(record_names(), std::vector<std::string> { "b.example.com" });
    // Removing home leaves b.example.com to attic's service.
    EXPECT_EQ(call("DELETE", "/v1/nodes/" + home.id, std::nullopt, bearer(home.token)).status, 200u);
    // Removing home takes "four", but attic's "three" still uses b.example.com. The record stays
    // and the DELETE count stays at the one made for a.example.com.
    EXPECT_EQ(record_names(), std::vector<std::string> { "b.example.com" });
    EXPECT_EQ(requests("DELETE"), 1u);
}

TEST_F(Dns, AFailedCleanupOnRemovalIsOnlyLogged)
{
    resolvable("a.example.com");
    auto home = register_node("home");
    ASSERT_EQ(expose(home, service("web", "a.example.com", "/")).status, 200u);
    // Only the next DELETE fails, and that is the record cleanup of the removal below.
    m_fakes.cloudflare().fail_next("DELETE", 500, R"({"success":false,"errors":[],"messages":[],"result":null})");
    EXPECT_EQ(call("DELETE", "/v1/nodes/" + home.id, std::nullopt, bearer(home.token)).status, 200u);
    // The node is gone despite the failure, and its record is left in place.
    EXPECT_FALSE(store->node_by_id(home.id));
    EXPECT_EQ(record_names(), std::vector<std::string> { "a.example.com" });
}

// Withdrawal reports the failed record deletion, yet the row and the route are already gone when
// the 500 arrives.
TEST_F(Dns, AFailedDeletionOnWithdrawalAnswers500AfterTheServiceWent)
{
    resolvable("a.example.com");
    auto home = register_node("home");
    ASSERT_EQ(expose(home, service("web", "a.example.com", "/")).status, 200u);
    m_fakes.cloudflare().fail_next("DELETE", 500, R"({"success":false,"errors":[],"messages":[],"result":null})");
    auto reply = call("DELETE", "/v1/nodes/" + home.id + "/services/web", std::nullopt, bearer(home.token));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_FALSE(store->service_by_name(home.id, "web"));
    EXPECT_THAT(traefik_file(), Not(HasSubstr("a.example.com")));
}

// An exposure stores its row only once its host resolves. The last other
// route on that host, withdrawn or removed with its node meanwhile, must not
// take the record away from the row that follows: Traefik would route a
// host that has no record.
TEST_F(Dns, ARecordFreedWhileAnExposureAwaitsItsHostStaysForTheNewRow)
{
    using namespace std::chrono_literals;
    auto attic = register_node("attic");
    auto away = register_node("away");
    auto home = register_node("home");
    resolvable("w.example.com");
    resolvable("r.example.com");
    ASSERT_EQ(expose(attic, service("api", "w.example.com", "/api")).status, 200u);
    // The capitals here and the plain r.example.com used below must count as one host, so freeing
    // this route must not take away the record home is waiting for.
    ASSERT_EQ(expose(away, service("api", "R.example.com", "/api")).status, 200u);

    struct Case {
        std::string what;
        std::string host;
        // The request that frees the host's other route while home's exposure waits. It is
        // dispatched only once that wait has begun.
        core::Request freeing;
    };
    std::vector<Case> cases {
        { "withdrawal", "w.example.com",
            request_for("DELETE", "/v1/nodes/" + attic.id + "/services/api", std::nullopt, bearer(attic.token)) },
        { "node removal", "r.example.com",
            request_for("DELETE", "/v1/nodes/" + away.id, std::nullopt, bearer(away.token)) },
    };
    // home's exposures see their hosts resolve at the second check, 2 s on;
    // the other route on each host goes while they wait.
    std::vector<std::future<core::Response>> exposures, freeings;
    std::vector<std::size_t> checks_before;
    for (auto const& c : cases) {
        // From here on the resolver answers for this host only late, so home's exposure is held at
        // its resolution wait.
        m_fakes.doh().set_answer(c.host, { PUBLIC_IP }, 2);
        // The query count before this exposure, so the waiter can tell when the exposure starts
        // asking.
        checks_before.push_back(resolver_checks(c.host));
        auto body = service("web-" + c.host, c.host, "/").dump();
        auto exposure = request_for("POST", "/v1/nodes/" + home.id + "/services", body, bearer(home.token));
        // Queued on io with a future for its reply. Nothing runs before io.run below.
        exposures.push_back(boost::asio::co_spawn(io, api().dispatch(std::move(exposure)), boost::asio::use_future));
    }
    // For each case in turn, polls every 5 ms until a new resolver query for the host shows the
    // exposure waiting, then dispatches that case's freeing request on the same io.
    auto free_while_waiting = [&]() -> core::Task<> {
        boost::asio::steady_timer timer(io);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            while (resolver_checks(cases[i].host) == checks_before[i]) {
                timer.expires_after(5ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            freeings.push_back(boost::asio::co_spawn(io, api().dispatch(cases[i].freeing), boost::asio::use_future));
        }
    };
    // restart clears io's stopped state from earlier runs, without which run would return at once.
    io.restart();
    boost::asio::co_spawn(io, free_while_waiting(), boost::asio::detached);
    // run returns once every spawned exposure, freeing and the waiter have finished, so each
    // future below is ready.
    io.run();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(exposures[i].get().status, 200u);
        // at() checks the bound, because a freeing exists only if the waiter reached its case.
        EXPECT_EQ(freeings.at(i).get().status, 200u);
        // home's new row is on the host, so the freed route did not leave it without a record.
        EXPECT_TRUE(store->count_host_services(cases[i].host));
        EXPECT_THAT(traefik_file(), HasSubstr(cases[i].host));
        EXPECT_THAT(record_names(), Contains(cases[i].host));
    }
    // Every host lock taken during the waits has been released.
    EXPECT_EQ(state().host_locks->entries(), 0u);
    // The record still goes with the host's last route.
    EXPECT_EQ(call("DELETE", "/v1/nodes/" + home.id, std::nullopt, bearer(home.token)).status, 200u);
    // With home removed, no route remains on either host, so both records are deleted.
    EXPECT_THAT(record_names(), Not(Contains("w.example.com")));
    EXPECT_THAT(record_names(), Not(Contains("r.example.com")));
}

}
}
