/*
 * Tests the DNS-over-HTTPS lookup of A records. collect_a_records is checked on parsed answer
 * arrays. doh_resolve_a is run to completion against the fake services' resolver, a scripted route
 * whose status and body each case sets, and endpoints that refuse or never answer. The resolver is
 * chosen through VORLA_DOH_URL, set only around each lookup. nullopt means no usable reply; an
 * empty vector means a reply with no A records.
 */
#include "vorla/diagnose/doh_lookup.hpp"

#include "fakes/fake_services.hpp"

#include <vorla-core/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

using namespace vorla;
using namespace vorla::node;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Optional;

namespace {

using Answer = std::optional<std::vector<std::string>>;

Answer resolve(std::string const& resolver_url, std::string name)
{
    setenv("VORLA_DOH_URL", resolver_url.c_str(), 1);
    Answer addresses;
    core::Runtime runtime;
    // block_on runs the coroutine until the lookup finishes, so addresses is filled before the
    // variable is cleared.
    runtime.block_on([&]() -> core::Task<> { addresses = co_await doh_resolve_a(name); });
    unsetenv("VORLA_DOH_URL");
    return addresses;
}

// A resolver whose next reply is set by the test, on the fakes' server.
struct ScriptedReply {
    // Guards status and body, written by the test and read by the route handler while it serves a
    // request.
    std::mutex lock;
    unsigned status = 200;
    std::string body;
};

}

TEST(CollectARecords, KeepsTextDataOfIntegerTypeOne)
{
    struct Case {
        char const* answers;
        std::vector<std::string> expected;
    };
    // Kept entries are those whose type is the integer 1 and whose data is a string, in order and
    // with duplicates. A type of 1.0 or "1", non-string or missing data, a bare string and type 5
    // are dropped.
    Case const cases[] = {
        { R"([{"type":5,"data":"edge.example.net."},{"type":1,"data":"203.0.113.7"},{"type":1,"data":"203.0.113.8"}])",
            { "203.0.113.7", "203.0.113.8" } },
        { R"([{"type":1,"data":"203.0.113.7"},{"type":1,"data":"203.0.113.7"}])", { "203.0.113.7", "203.0.113.7" } },
        { R"([{"type":1.0,"data":"203.0.113.1"},{"type":"1","data":"203.0.113.2"},{"type":1,"data":7},)"
          R"({"type":1},"203.0.113.3",{"type":1,"data":"203.0.113.4"}])",
            { "203.0.113.4" } },
        { "[]", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(collect_a_records(nlohmann::json::parse(c.answers)), c.expected) << c.answers;
}

class DohLookup : public testing::Test {
protected:
    DohLookup()
        : m_fakes(test::FakeServices::loopback(), [this](core::Router& router, test::FakeCloudflare&, test::FakeDoh&) {
            // The extra route answers with whatever m_reply holds when the request arrives.
            router.add("GET", "/scripted", [this](core::Request) -> core::Task<core::Response> {
                std::lock_guard guard(m_reply.lock);
                co_return core::Response::json(m_reply.status, m_reply.body);
            });
        })
    {
    }

    Answer resolve_scripted(unsigned status, std::string body)
    {
        {
            // The reply is replaced under the lock before the lookup starts.
            std::lock_guard guard(m_reply.lock);
            m_reply.status = status;
            m_reply.body = std::move(body);
        }
        return resolve(m_fakes.base_url() + "/scripted", "a.example.com");
    }

    // Declared before m_fakes, so it is built before the server can call the handler and destroyed
    // after the server.
    ScriptedReply m_reply;
    test::FakeServices m_fakes;
};

TEST_F(DohLookup, AsksForTheNameInTheJsonForm)
{
    m_fakes.doh().set_answer("a.example.com", { "203.0.113.7", "203.0.113.9" });
    EXPECT_THAT(resolve(m_fakes.doh_url(), "a.example.com"), Optional(ElementsAre("203.0.113.7", "203.0.113.9")));

    auto const requests = m_fakes.doh().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The query carries name and type A in that order, and the accept header asks for the JSON
    // form.
    EXPECT_EQ(requests[0].query, (std::vector<std::pair<std::string, std::string>> { { "name", "a.example.com" }, { "type", "A" } }));
    EXPECT_EQ(requests[0].headers.get("accept"), "application/dns-json");
}

TEST_F(DohLookup, UnknownNameAndLiteralGiveNoAddress)
{
    EXPECT_THAT(resolve(m_fakes.doh_url(), "missing.example.com"), Optional(IsEmpty()));
    EXPECT_THAT(resolve(m_fakes.doh_url(), "203.0.113.7"), Optional(IsEmpty()));
    // An address literal is still sent as a name, the second request recorded, and it gets no
    // records.
    EXPECT_EQ(m_fakes.doh().requests().at(1).query_value("name"), "203.0.113.7");
}

TEST_F(DohLookup, ReadsTheBodyWhateverTheStatus)
{
    struct Case {
        unsigned status;
        char const* body;
        Answer expected;
    };
    using Addresses = std::vector<std::string>;
    // The HTTP status is ignored: a 500 whose body has an Answer array still gives addresses. A
    // JSON object with no Answer array, or a non-array Answer, gives an empty list. Only a body
    // that is not a JSON object gives nullopt.
    Case const cases[] = {
        { 200, R"({"Status":0,"Answer":[{"type":5,"data":"x."},{"type":1,"data":"203.0.113.7"},{"type":1,"data":"203.0.113.8"}]})",
            Addresses { "203.0.113.7", "203.0.113.8" } },
        { 500, R"({"Answer":[{"type":1,"data":"203.0.113.5"}]})", Addresses { "203.0.113.5" } },
        { 200, R"({"Status":3})", Addresses {} },
        { 200, R"({"Answer":[]})", Addresses {} },
        { 200, R"({"Answer":{"type":1,"data":"203.0.113.7"}})", Addresses {} },
        // No reply in the resolver's form: the name's fate is unknown.
        { 200, R"([{"type":1,"data":"203.0.113.7"}])", std::nullopt },
        { 200, "not json", std::nullopt },
        { 502, "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(resolve_scripted(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST(DohLookupFailures, UnreachableOrSilentResolverGivesNoAnswer)
{
    // Nothing listens on port 1 of the loopback address.
    EXPECT_EQ(resolve("http://127.0.0.1:1/dns-query", "a.example.com"), std::nullopt);
    // A string that is not a URL gives no answer either.
    EXPECT_EQ(resolve("not a url", "a.example.com"), std::nullopt);

    // A listener that is never accepted from: the kernel completes the
    // connection, nobody ever answers, and the lookup gives up on its own.
    boost::asio::io_context context;
    // Port 0 lets the kernel pick a free port; the acceptor listens, but accept is never called.
    boost::asio::ip::tcp::acceptor silent(context, { boost::asio::ip::address_v4::loopback(), 0 });
    auto const url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/dns-query";
    EXPECT_EQ(resolve(url, "a.example.com"), std::nullopt);
}
