#include "vorla/agent/node_agent.hpp"

#include "fake_edge.hpp"
#include "vorla/agent/agent_state.hpp"

#include <vorla-core/text.hpp>
#include <vorla-wg/keys.hpp>

#include <matchers.hpp>
#include <e2e_road.hpp>
#include <netns.hpp>
#include <skip_unless_able.hpp>
#include <test_support.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vorla::node {
namespace {

using namespace test::matchers;

// An edge's 409 to a registration whose proof does not hold: prove the key
// against this hub key, dated so.
test::Reply proof_refusal(std::string const& hub_key, std::int64_t time)
{
    return { 409,
        api::to_json(api::ProofRefusal {
            "the proof of this public key does not hold against this edge's hub key", hub_key, time, 0 }) };
}

// `vorla up` against the edge from a home with a node file (and what the
// test put there besides).
test::ProcessResult run_up(test::FakeEdge const& edge, test::TempDir const& home, std::vector<std::string> extra = {})
{
    test::write_file(home / "vorla.yml", "node: home\n");
    test::ProcessOptions options;
    options.cwd = home.path();
    options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
    std::vector<std::string> arguments { "--server", edge.url(), "--token", "t" };
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("up");
    return test::run_vorla(arguments, options);
}

test::ProcessResult run_up_unable_to_tunnel(test::FakeEdge const& edge, test::TempDir const& home)
{
    test::write_file(home / "vorla.yml", "node: home\n");
    test::ProcessOptions options;
    options.cwd = home.path();
    options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
    return test::run_process(
        test::unable_to_tunnel(
            { VORLA_EXECUTABLE, "--server", edge.url(), "--token", "t", "--interface", test::unique_name("vn"), "up" }),
        options);
}

// Whether each registration the edge got carried a proof.
std::vector<bool> proofs_sent(test::FakeEdge const& edge)
{
    std::vector<bool> proved;
    for (auto const& request : edge.requests())
        if (request.target == "/v1/register")
            proved.push_back(api::read_register_req(request.body).proof.has_value());
    return proved;
}

TEST(NodeAgent, ExposeRequestsCarryTheNormalisedPrefixAndTheAuthBlockAsWritten)
{
    struct Case {
        std::optional<std::string> prefix;
        std::optional<Auth> auth;
        std::optional<std::string> sent_prefix;
        std::string shown;
    };
    Auth const users { { BasicUser { "ann", "plain password" } } };
    std::vector<Case> const cases {
        { std::nullopt, std::nullopt, std::nullopt, "home.example.com" },
        { "api/", users, "/api", "home.example.com/api" },
        { "/api//", std::nullopt, "/api", "home.example.com/api" },
        { "  ", Auth {}, std::nullopt, "home.example.com" },
        { "/", std::nullopt, std::nullopt, "home.example.com" },
    };
    for (auto const& c : cases) {
        auto request = build_expose_request("photos", ServiceSpec { "home.example.com", 8080, c.prefix, c.auth });
        EXPECT_EQ(request,
            (api::ExposeReq { "photos", "home.example.com", c.sent_prefix, 8080, c.auth }))
            << c.prefix.value_or("(none)");
        EXPECT_EQ(exposed_route_text(request), c.shown);
    }
}

TEST(NodeAgent, TheHubsAllowedIpsTextIsOneEntryEvenWithSeveralRanges)
{
    for (std::string allowed : { "10.100.0.0/24", "10.100.0.0/24, 10.200.0.0/16" }) {
        auto peer = hub_peer_spec(api::ServerPeer { "hubkey", "203.0.113.10:51820", allowed, 25 });
        EXPECT_EQ(peer.public_key, "hubkey");
        EXPECT_EQ(peer.allowed_ips, std::vector<std::string> { allowed });
        EXPECT_EQ(peer.endpoint, "203.0.113.10:51820");
        EXPECT_EQ(peer.keepalive, 25);
    }
}

// An edge that takes every request and answers none: the first request of
// `up` that runs out its time-out ends it with that step's error, and no
// later step waits the edge out again. Foreground and background alike.
TEST(UpAgainstASilentEdge, EndsWithTheErrorOfTheFirstRequestThatRanOutItsTimeOut)
{
    for (bool const detach : { false, true }) {
        SCOPED_TRACE(detach ? "up -d" : "up");
        test::FakeEdge edge;
        for (auto const& [method, pattern] : test::FakeEdge::routes)
            edge.reply(fmt::format("{} {}", method, pattern), test::Reply { .silent = true });
        test::TempDir home;
        test::write_file(home / "vorla.yml", "node: home\n");
        test::ProcessOptions options;
        options.cwd = home.path();
        options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
        // Room for the three time-outs of 30 s one after another, were they still there.
        options.timeout = std::chrono::minutes(3);
        std::vector<std::string> arguments { "--server", edge.url(), "--token", "t", "up" };
        if (detach)
            arguments.push_back("-d");
        auto const result = test::run_vorla(arguments, options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err,
            ::testing::EndsWith(fmt::format("Error: query edge\n\nCaused by:\n    0: error sending request for url "
                                            "({}/v1/nodes)\n    1: operation timed out\n",
                edge.url())));
        std::vector<std::string> asked;
        for (auto const& request : edge.requests())
            asked.push_back(request.method + " " + request.target);
        EXPECT_EQ(asked, std::vector<std::string> { "GET /v1/nodes" });
    }
}

// An edge whose answers never end, on every route: a body trickled a byte a
// second runs out the first request's time-out and ends every command with
// it ("query edge"); a chunked body without end runs out its bound, which
// ends `ls` and `ps` at the listing, and the others at the check, the
// listing being theirs only to tell. Nothing is registered either way.
TEST(CommandsAgainstAnAnswerWithoutEnd, EndAtTheFirstRequestThatRanOutItsTimeOutOrItsBound)
{
    using Body = test::EndlessEdge::Body;
    std::string const trickled = "Error: query edge\n\nCaused by:\n    0: error reading a body from connection\n"
                                 "    1: operation timed out\n";
    auto const too_large = [](char const* context, char const* bound) {
        return fmt::format("Error: {}\n\nCaused by:\n    0: error reading a body from connection\n"
                           "    1: the answer is larger than {}, the most this request takes\n",
            context, bound);
    };
    std::vector<std::string> const listing { "GET /v1/nodes" };
    std::vector<std::string> const listing_and_check { "GET /v1/nodes", "POST /v1/check" };
    struct Case {
        Body body;
        std::vector<std::string> command;
        std::string error;
        std::vector<std::string> asked;
    };
    std::vector<Case> const cases {
        { Body::Trickled, { "ls" }, trickled, listing },
        { Body::Trickled, { "ps" }, trickled, listing },
        { Body::Trickled, { "check" }, trickled, listing },
        { Body::Trickled, { "up" }, trickled, listing },
        { Body::Trickled, { "up", "-d" }, trickled, listing },
        { Body::Chunked, { "ls" }, too_large("query edge", "44 MiB"), listing },
        { Body::Chunked, { "ps" }, too_large("query edge", "44 MiB"), listing },
        { Body::Chunked, { "check" }, too_large("check with edge", "2 MiB"), listing_and_check },
        { Body::Chunked, { "up" }, too_large("check with edge", "2 MiB"), listing_and_check },
        { Body::Chunked, { "up", "-d" }, too_large("check with edge", "2 MiB"), listing_and_check },
    };
    struct Run {
        std::unique_ptr<test::EndlessEdge> edge;
        test::TempDir home;
        std::future<test::ProcessResult> result;
    };
    // All at once: the trickled ones each wait out a time-out of 30 s.
    std::vector<Run> runs(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& run = runs[i];
        run.edge = std::make_unique<test::EndlessEdge>(cases[i].body);
        test::write_file(run.home / "vorla.yml", "node: home\n");
        test::ProcessOptions options;
        options.cwd = run.home.path();
        options.env = { { "HOME", run.home.path().string() }, { "NO_COLOR", "1" } };
        // Room for three time-outs one after another, were they still there.
        options.timeout = std::chrono::minutes(3);
        std::vector<std::string> arguments { "--server", run.edge->url(), "--token", "t" };
        arguments.insert(arguments.end(), cases[i].command.begin(), cases[i].command.end());
        run.result = std::async(std::launch::async, [arguments, options] { return test::run_vorla(arguments, options); });
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(fmt::format("{} against the {} edge", fmt::join(c.command, " "),
            c.body == Body::Trickled ? "trickling" : "endless"));
        auto const result = runs[i].result.get();
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err, ::testing::EndsWith(c.error));
        EXPECT_EQ(runs[i].edge->requests(), c.asked);
    }
}

// Whatever an edge answers reaches the log and the error escaped: no
// terminal sequence, no character that shows nothing or hides text, and no
// line that looks like a log line of its own.
TEST(UpAgainstAHostileEdge, ShowsItsWordsEscaped)
{
    REQUIRE_TUNNELS();
    std::string const forged = "\x1b[2J\x1b[31mXYZ\n2026-01-01T00:00:00.000000Z INFO  vorla: forged\u2028"
                               "\U000E0067\U000E006D\u200B";
    std::string const shown = "\\x1b[2J\\x1b[31mXYZ\\x0a2026-01-01T00:00:00.000000Z INFO  vorla: forged\\u2028"
                              "\\U000e0067\\U000e006d\\u200b";
    struct Case {
        std::string hub_key;
        std::string endpoint;
        std::string refusal;
    };
    auto const hub_key = wg::generate_keypair().public_key;
    std::vector<Case> const cases {
        { hub_key, "192.0.2.1:5" + forged, "bad endpoint 192.0.2.1:5" + shown },
        { "key" + forged, "192.0.2.1:5", "invalid peer public key key" + shown },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.refusal);
        test::FakeEdge edge;
        edge.reply_nodes({});
        edge.reply_check({});
        edge.reply("POST /v1/register",
            { 200,
                api::to_json(api::RegisterResp { "abc" + forged, "10.100.0.2", 24, std::string(64, 'c'),
                    api::ServerPeer { c.hub_key, c.endpoint, "10.100.0.0/24", 25 }, "10.100.0.0/24" }) });
        test::TempDir home;
        // A link of its own, which the agent removes when its peer fails.
        auto const interface = test::unique_name("vh");
        auto const result = run_up(edge, home, { "--interface", interface });
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err, HasSubstr("registered as node abc" + shown));
        EXPECT_THAT(result.err, HasSubstr(c.refusal));
        EXPECT_FALSE(core::has_control_character(result.err, core::LineFeeds::Kept)) << result.err;
        EXPECT_THAT(result.err, Not(HasSubstr("\n2026-01-01T"))) << result.err;
        auto const left = test::run_process({ "ip", "link", "show", "dev", interface });
        EXPECT_NE(left.status, 0) << left.out;
        if (left.status == 0)
            test::run_process({ "ip", "link", "del", "dev", interface });
    }
}

// What the edge gave at registration, and what it answers to the
// deregistration, reach down's lines and warnings escaped.
TEST(DownAgainstAHostileEdge, ShowsItsWordsEscaped)
{
    std::string const hidden = "\u2028\U000E0067\u200B\u00AD";
    std::string const shown = "\\u2028\\U000e0067\\u200b\\u00ad";
    struct Case {
        test::Reply reply;
        std::string out;
        std::string warning;
    };
    std::vector<Case> const cases {
        { { 200, "{}" }, "✓ deregistered node n" + shown + "\n", "" },
        { { 404, R"({"error":"gone)" + hidden + R"("})" }, "",
            "WARN vorla: the edge does not know node n" + shown + " — already deregistered" },
        { { 500, R"({"error":"no)" + hidden + R"("})" }, "",
            R"(WARN vorla: deregister failed: server returned 500 Internal Server Error: {"error":"no)" + shown + R"("})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply.status);
        test::FakeEdge edge;
        edge.reply("DELETE /v1/nodes/:id", c.reply);
        test::TempDir home;
        AgentState state;
        state.private_key = "private";
        state.public_key = "public";
        state.node_id = "n" + hidden;
        state.token = "node-token";
        state.server_url = edge.url();
        state.save(home / ".vorla" / "agent.json");
        test::ProcessOptions options;
        options.cwd = home.path();
        options.env = { { "HOME", home.path().string() }, { "NO_COLOR", "1" } };
        auto const result = test::run_vorla({ "--interface", test::unique_name("vd"), "down" }, options);
        EXPECT_THAT(result.out, HasSubstr(c.out));
        EXPECT_THAT(result.err, HasSubstr(c.warning));
        EXPECT_FALSE(core::has_control_character(result.out, core::LineFeeds::Kept)) << result.out;
        EXPECT_FALSE(core::has_control_character(result.err, core::LineFeeds::Kept)) << result.err;
        ASSERT_FALSE(edge.requests().empty());
    }
}

// An `up` that fails once the edge has answered its registration takes the
// registration back with the token it was given, whether the answer was
// refused or the tunnel could not be made of it; a refused deregistration
// is said, and the `up` still fails with its own error.
TEST(UpThatFailsAfterItsRegistrationWasAnswered, TakesTheRegistrationBack)
{
    REQUIRE_TUNNELS();
    // An overlay of its own: other tests make tunnels in this namespace too.
    struct Case {
        char const* what;
        std::string tunnel_ip;
        std::string hub_key;
        std::string endpoint;
        unsigned deregister_status;
        std::string error;
    };
    auto const hub_key = wg::generate_keypair().public_key;
    Case const cases[] = {
        { "a tunnel address outside the overlay", "10.213.1.2", hub_key, "192.0.2.1:51820", 200,
            "tunnel_ip 10.213.1.2, which is not inside the overlay network 10.213.0.0/24" },
        { "a hub key that does not decode", "10.213.0.2", "not-a-key", "192.0.2.1:51820", 200,
            "invalid peer public key not-a-key" },
        { "an endpoint that does not resolve", "10.213.0.2", hub_key, "nowhere.invalid:51820", 200,
            "bad endpoint nowhere.invalid:51820" },
        { "a deregistration the edge refuses", "10.213.0.2", hub_key, "nowhere.invalid:51820", 500,
            "bad endpoint nowhere.invalid:51820" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeEdge edge;
        edge.reply_nodes({});
        edge.reply_check({});
        auto const token = std::string(64, 'd');
        edge.reply("POST /v1/register",
            { 200,
                api::to_json(api::RegisterResp { "node-7", c.tunnel_ip, 24, token,
                    api::ServerPeer { c.hub_key, c.endpoint, "10.213.0.0/24", 25 }, "10.213.0.0/24" }) });
        edge.reply("DELETE /v1/nodes/:id", { c.deregister_status, c.deregister_status == 200 ? "{\"ok\":true}" : "{\"error\":\"busy\"}" });
        test::TempDir home;
        auto const interface = test::unique_name("vd");
        auto const result = run_up(edge, home, { "--interface", interface });
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr(c.error)) << result.err;

        auto const requests = edge.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, "DELETE");
        EXPECT_EQ(requests.back().target, "/v1/nodes/node-7");
        EXPECT_EQ(requests.back().headers.get("authorization"), "Bearer " + token);
        if (c.deregister_status == 200) {
            EXPECT_THAT(result.err, HasSubstr("INFO vorla: deregistered node node-7")) << result.err;
        } else {
            EXPECT_THAT(result.err, HasSubstr("WARN vorla: deregister failed: server returned 500 Internal Server Error"))
                << result.err;
        }
        // The error is the last word, after the registration went.
        EXPECT_LT(result.err.find("deregister"), result.err.find("Error: ")) << result.err;
        EXPECT_NE(test::run_process({ "ip", "link", "show", "dev", interface }).status, 0);
    }
}

// Whoever answers at the edge URL names the time a new proof is dated with.
// One dated far from the node's own clock is not signed: sent to an impostor,
// it could be replayed at the real edge when that time comes.
TEST(UpAskedForAnotherProof, DatesItAsTheEdgeSaysOnlyWithinTheProofWindowOfItsOwnClock)
{
    struct Case {
        std::int64_t offset;
        bool signs;
    };
    std::string const hub = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    for (auto const c : { Case { 1, true }, Case { -60, true }, Case { 86400, false }, Case { -86400, false } }) {
        SCOPED_TRACE(c.offset);
        auto const asked = static_cast<std::int64_t>(std::time(nullptr)) + c.offset;
        test::FakeEdge edge;
        edge.reply_nodes({});
        edge.reply_check({});
        edge.reply("POST /v1/register", proof_refusal(hub, asked));
        test::TempDir home;
        // The key registered here once: the hub key asked for is kept for this URL.
        auto const node = wg::generate_keypair();
        AgentState state;
        state.private_key = node.private_key;
        state.public_key = node.public_key;
        state.hub_keys = { { edge.url(), hub } };
        state.save(home / ".vorla" / "agent.json");
        auto const result = run_up(edge, home);
        EXPECT_EQ(result.status, 1) << result.err;
        std::vector<std::optional<std::int64_t>> dated;
        for (auto const& request : edge.requests())
            if (request.target == "/v1/register") {
                auto const proof = api::read_register_req(request.body).proof;
                dated.push_back(proof ? std::optional(proof->time) : std::nullopt);
            }
        // The first is proved against the kept key with the node's own clock.
        ASSERT_FALSE(dated.empty()) << result.err;
        ASSERT_TRUE(dated.front()) << result.err;
        auto const expected = c.signs ? std::vector<std::optional<std::int64_t>> { dated.front(), asked }
                                      : std::vector<std::optional<std::int64_t>> { dated.front() };
        EXPECT_EQ(dated, expected) << result.err;
    }
}

// A proof made against the hub key kept from the last registration is good
// at that edge: it goes to no other URL, where whoever answers could take it
// there.
TEST(UpWithARegistrationOnFile, ProvesItsKeyAgainstTheKeptHubKeyOnlyToTheEdgeItRegisteredWith)
{
    for (bool const same_edge : { true, false }) {
        SCOPED_TRACE(same_edge ? "the edge it registered with" : "another edge");
        test::FakeEdge edge;
        edge.reply_nodes({});
        edge.reply_check({});
        edge.reply("POST /v1/register", { 409, R"({"error":"refused"})" });
        test::TempDir home;
        auto const node = wg::generate_keypair();
        AgentState state;
        state.private_key = node.private_key;
        state.public_key = node.public_key;
        state.server_url = same_edge ? edge.url() : "http://192.0.2.7:7000";
        state.server_peer = api::ServerPeer { wg::generate_keypair().public_key, "192.0.2.7:51820", "10.100.0.0/24", 25 };
        state.save(home / ".vorla" / "agent.json");
        auto const result = run_up(edge, home);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(proofs_sent(edge), std::vector<bool> { same_edge }) << result.err;
    }
}

// The agent state keeps the hub key of every edge URL the key registered
// with. Whoever answers at another URL and names one of those keys, as its
// refusal or as its answer, would collect a proof good at that edge: the
// agent signs none, keeps nothing and names both URLs. A key kept for no URL
// gets no proof either. The URL it registered with, trailing slashes aside,
// is its own.
TEST(UpAtAnotherEdgeURL, NeverProvesItsKeyAgainstTheHubKeyOfAnotherEdge)
{
    auto const first_hub = wg::generate_keypair().public_key;
    auto const last_hub = wg::generate_keypair().public_key;
    std::string const first_url = "http://192.0.2.7:7000";
    std::string const last_url = "http://192.0.2.8:7000";
    enum class Answer { Refusal,
        Registration };
    struct Case {
        std::string what;
        bool older_file; // the registration on file only, as an older vorla saved it
        Answer answer;
        std::string named_hub;
        std::optional<std::string> other_url; // the URL named in the error
        std::vector<bool> proved;
    };
    std::vector<Case> const cases {
        { "a file of an older vorla, a refusal naming its hub key", true, Answer::Refusal, first_hub, first_url, { false } },
        { "a refusal naming the hub key of an earlier edge", false, Answer::Refusal, first_hub, first_url, { false } },
        { "an answer naming the hub key of the last edge", false, Answer::Registration, last_hub, last_url, { false } },
        { "this edge, registered with a trailing slash", false, Answer::Refusal, "own", std::nullopt, { true, true } },
        { "a refusal naming a hub key kept for no URL", false, Answer::Refusal, "unkept", std::nullopt, { false } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeEdge edge;
        edge.reply_nodes({});
        edge.reply_check({});
        auto const own_hub = wg::generate_keypair().public_key;
        auto const unkept_hub = wg::generate_keypair().public_key;
        auto const named = c.named_hub == "own" ? own_hub : c.named_hub == "unkept" ? unkept_hub
                                                                                    : c.named_hub;
        if (c.answer == Answer::Refusal) {
            edge.reply("POST /v1/register", proof_refusal(named, static_cast<std::int64_t>(std::time(nullptr))));
        } else {
            edge.reply("POST /v1/register",
                { 200,
                    api::to_json(api::RegisterResp { std::string(32, 'b'), "10.100.0.2", 24, std::string(64, 'c'),
                        api::ServerPeer { named, "192.0.2.9:51820", "10.100.0.0/24", 25 }, "10.100.0.0/24" }) });
        }
        test::TempDir home;
        auto const node = wg::generate_keypair();
        AgentState state;
        state.private_key = node.private_key;
        state.public_key = node.public_key;
        state.node_id = std::string(32, 'a');
        state.token = std::string(64, 'f');
        state.tunnel_ip = "10.100.0.2";
        state.prefix = 24;
        // The registration on file.
        auto on_file = c.older_file ? KnownHub { first_url, first_hub } : KnownHub { last_url, last_hub };
        if (c.named_hub == "own")
            on_file = { edge.url() + "//", own_hub };
        state.server_url = on_file.server_url;
        state.server_peer = api::ServerPeer { on_file.public_key, "192.0.2.9:51820", "10.100.0.0/24", 25 };
        if (!c.older_file)
            state.hub_keys = { on_file, { first_url, first_hub } };
        auto const path = home / ".vorla" / "agent.json";
        state.save(path);
        auto const saved = test::read_file(path);
        auto const result = run_up_unable_to_tunnel(edge, home);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(proofs_sent(edge), c.proved) << result.err;
        if (c.other_url) {
            auto const said = c.answer == Answer::Refusal ? "asks for a proof against" : "answered with";
            EXPECT_THAT(result.err,
                HasSubstr(fmt::format("Error: register with vorlad\n\nCaused by:\n    the edge at {} {} the hub key {} "
                                      "of the edge at {}",
                    edge.url(), said, named, *c.other_url)));
            EXPECT_THAT(result.err,
                HasSubstr(fmt::format("use {} (or write {} in its place in {})", *c.other_url, edge.url(), path.string())));
            EXPECT_EQ(test::read_file(path), saved);
        } else if (c.named_hub == "unkept") {
            EXPECT_THAT(result.err,
                HasSubstr(fmt::format("Error: register with vorlad\n\nCaused by:\n    the edge at {} asks for a proof "
                                      "against the hub key {}, which this node has not registered with at {}: none is sent",
                    edge.url(), named, edge.url())));
            EXPECT_THAT(result.err, HasSubstr(fmt::format("add it with this key to `hub_keys` in {})", path.string())));
            EXPECT_EQ(test::read_file(path), saved);
        } else {
            EXPECT_THAT(result.err, Not(HasSubstr("of the edge at"))) << result.err;
        }
    }
}
// SIGTERM while the edge is answering the registration: the agent ends
// once it has saved the answer, so that the `down` which sent it finds the
// registration the edge now holds and takes it down.
TEST(Up, ASigtermWhileTheRegistrationIsInFlightEndsTheAgentOnceItsAnswerIsSaved)
{
    test::FakeEdge edge;
    edge.reply_nodes({});
    edge.reply_check({});
    test::Reply registered { 200,
        api::to_json(api::RegisterResp { std::string(32, 'b'), "10.214.0.2", 24, std::string(64, 'c'),
            api::ServerPeer { wg::generate_keypair().public_key, "192.0.2.9:51820", "10.214.0.0/24", 25 },
            "10.214.0.0/24" }) };
    registered.delay = std::chrono::seconds(2);
    edge.reply("POST /v1/register", registered);
    test::TempDir home;
    test::write_file(home / "vorla.yml", "node: home\n");
    // No tunnel would be made here.
    auto argv = test::unable_to_tunnel(
        { VORLA_EXECUTABLE, "--server", edge.url(), "--token", "t", "--interface", test::unique_name("vn"), "up" });
    argv.insert(argv.begin(), { "env", "-C", home.path().string() });
    test::BackgroundProcess up(argv,
        test::Environment { { "HOME", home.path().string() }, { "NO_COLOR", "1" } }, home / "up.log");
    ASSERT_TRUE(test::eventually([&] {
        auto const requests = edge.requests();
        return std::any_of(requests.begin(), requests.end(),
            [](auto const& request) { return request.target == "/v1/register"; });
    })) << up.output();
    ::kill(up.pid(), SIGTERM);
    ASSERT_TRUE(up.wait_for_exit());
    EXPECT_EQ(up.exit_status(), 128 + SIGTERM) << up.output();
    auto const state = AgentState::load(home / ".vorla" / "agent.json");
    EXPECT_EQ(state.node_id, std::string(32, 'b')) << up.output();
    EXPECT_EQ(state.token, std::string(64, 'c'));
    EXPECT_THAT(up.output(), Not(HasSubstr("tunnel up")));
}

}
}
