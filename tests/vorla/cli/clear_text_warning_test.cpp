// The warning that the enrollment token is about to cross the network in
// clear: plain http to another machine, said once per run.
#include "fake_edge.hpp"
#include "node_user.hpp"

#include <vorla-core/http/client.hpp>

#include <gtest/gtest.h>

namespace vorla {
namespace {

using test::FakeEdge;
using test::NodeUser;

TEST(CrossesNetworkInClear, OnlyPlainHttpToAnotherMachine)
{
    std::pair<char const*, bool> const cases[] = {
        { "http://edge.example.com:8443", true },
        { "HTTP://203.0.113.10", true },
        { "http://0.0.0.0:8443", true },
        { "http://[2001:db8::1]:8443/", true },
        { "https://edge.example.com", false },
        { "http://localhost:8443", false },
        { "http://LOCALHOST:8443", false },
        { "http://127.0.0.1:8443", false },
        { "http://127.8.9.10", false },
        { "http://[::1]:8443", false },
        { "ftp://edge.example.com", false },
        { "not a url", false },
    };
    for (auto const& [url, in_clear] : cases)
        EXPECT_EQ(core::crosses_network_in_clear(url), in_clear) << url;
}

// `up` sends the enrollment token three times (listing, check, registration); the
// edge here answers through 0.0.0.0, which is not written as loopback.
TEST(ClearTextWarning, UpWarnsOnceOnStandardError)
{
    FakeEdge edge;
    edge.reply_check({ true, {} });
    edge.reply("POST /v1/register", { 500, R"({"error":"stop here"})" });
    NodeUser user;
    user.write_node_file("node: home\n");
    auto url = edge.url();
    url.replace(url.find("127.0.0.1"), 9, "0.0.0.0");
    auto const result = user.run({ "--server", url, "--token", "t", "up" });
    EXPECT_EQ(result.status, 1);
    std::string const warning = fmt::format("warning: the edge URL {} is plain http:// — the enrollment token crosses "
                                            "the network unencrypted; use https://\n",
        url);
    EXPECT_TRUE(result.err.starts_with(warning)) << result.err;
    EXPECT_EQ(result.err.find(warning, warning.size()), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("warning:"), std::string::npos) << result.out;
    EXPECT_EQ(edge.requests().size(), 3u);

    // The same edge on loopback: nothing to warn about.
    auto const local = user.run({ "--server", edge.url(), "--token", "t", "up" });
    EXPECT_EQ(local.err.find("warning:"), std::string::npos) << local.err;
}

}
}
