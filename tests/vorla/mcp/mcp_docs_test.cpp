/*
 * Tests the `vorla mcp` server, which speaks newline-delimited JSON-RPC on stdin and stdout. Each
 * test pipes requests into one run through run_mcp and checks the replies, either as exact
 * serialized text or as parsed JSON. The cases cover initialize's protocol-version answer, the
 * list of three documents, reading a document only by its exact URI, and fixed phrases in the
 * instruction and document texts from mcp_docs.hpp.
 */
#include "vorla/mcp/mcp_docs.hpp"

#include "mcp_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using vorla::test::run_mcp;

namespace {

// Each request on its own line to one `vorla mcp`; the replies in order.
std::vector<json> replies_to(std::vector<json> const& requests)
{
    std::string input;
    for (auto const& request : requests)
        input += request.dump() + "\n";
    // All requests go to one process, so replies also show that an earlier request does not
    // disturb later ones.
    auto run = run_mcp(input);
    // A non-zero exit is reported with the process's stderr.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<json> replies;
    std::string_view rest = run.out;
    // Each reply is one line; each line is parsed into its own json value, in order.
    while (!rest.empty()) {
        auto end = rest.find('\n');
        replies.push_back(json::parse(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    // A count mismatch fails the test but still returns, so callers ASSERT the size before
    // indexing.
    EXPECT_EQ(replies.size(), requests.size());
    return replies;
}

json request(char const* method, json params)
{
    // Every request uses id 1, so replies are matched to requests by order alone.
    return { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", method }, { "params", std::move(params) } };
}

json unknown_resource(std::string const& uri)
{
    // -32602 is the JSON-RPC code for invalid params; the server echoes the URI it was given.
    return { { "code", -32602 }, { "message", "unknown resource: " + uri } };
}

}

TEST(McpDocs, InitializeAnswersAVersionItFollowsAndIntroducesTheServer)
{
    // The exact bytes are compared: keys appear in alphabetical order, and a supported requested
    // version, 2024-11-05, is echoed back. The instructions are dumped through json so their
    // escaping matches.
    auto run = run_mcp(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"x"}}})"
                       "\n");
    json instructions = std::string(vorla::node::MCP_INSTRUCTIONS);
    EXPECT_EQ(run.out, R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"instructions":)" + instructions.dump() + R"(,"protocolVersion":"2024-11-05","serverInfo":{"name":"vorla","version":"0.2.1"}}})" + "\n");

    // No params, a numeric version and an empty version string all get 2025-11-25. Params given as
    // a string instead of an object is an error.
    auto replies = replies_to({
        { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "initialize" } },
        request("initialize", { { "protocolVersion", 20250618 } }),
        request("initialize", { { "protocolVersion", "" } }),
        request("initialize", "2024-11-05"),
    });
    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(replies[i]["result"]["protocolVersion"], "2025-11-25") << i;
    EXPECT_EQ(replies[3]["error"], (json { { "code", -32602 }, { "message", "invalid params: params must be an object" } }));
}

TEST(McpDocs, ListsTheThreeDocumentsInOrder)
{
    // The exact serialized list: order, field names and descriptions of the three documents.
    auto run = run_mcp(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"
                       "\n");
    EXPECT_EQ(run.out, R"({"id":1,"jsonrpc":"2.0","result":{"resources":[)"
                       R"({"description":"Architecture and concepts.","mimeType":"text/markdown","name":"vorla overview","uri":"vorla://docs/overview"},)"
                       R"({"description":"CLI command reference.","mimeType":"text/markdown","name":"vorla commands","uri":"vorla://docs/commands"},)"
                       R"({"description":"Symptom → cause → fix.","mimeType":"text/markdown","name":"vorla debug playbook","uri":"vorla://docs/playbook"})"
                       R"(]}})"
                       "\n");
}

// Only the three exact URIs are served. A missing scheme, a trailing slash, an uppercase scheme
// and a query each get unknown resource with the URI echoed. A non-string uri or no uri at all is
// expected to report an empty URI.
TEST(McpDocs, ReadsADocumentOnlyByItsExactUri)
{
    struct Case {
        json params;
        std::optional<std::string_view> text; // nullopt: unknown resource
        // Defaults to "", the URI expected when the request carries no string uri.
        std::string unknown_uri = "";
    };
    using namespace vorla::node;
    std::vector<Case> const cases {
        { { { "uri", "vorla://docs/overview" } }, DOC_OVERVIEW },
        { { { "uri", "vorla://docs/commands" } }, DOC_COMMANDS },
        { { { "uri", "vorla://docs/playbook" } }, DOC_PLAYBOOK },
        { { { "uri", "docs/playbook" } }, std::nullopt, "docs/playbook" },
        { { { "uri", "vorla://docs/playbook/" } }, std::nullopt, "vorla://docs/playbook/" },
        { { { "uri", "VORLA://docs/playbook" } }, std::nullopt, "VORLA://docs/playbook" },
        { { { "uri", "vorla://docs/playbook?x=1" } }, std::nullopt, "vorla://docs/playbook?x=1" },
        { { { "uri", 3 } }, std::nullopt },
        { json::object(), std::nullopt },
    };
    std::vector<json> requests;
    for (auto const& c : cases)
        requests.push_back(request("resources/read", c.params));
    auto replies = replies_to(requests);
    ASSERT_EQ(replies.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        // A served document comes back as one content entry carrying the requested URI,
        // text/markdown and the full text.
        if (c.text)
            EXPECT_EQ(replies[i]["result"], (json { { "contents", { { { "uri", c.params["uri"] }, { "mimeType", "text/markdown" }, { "text", *c.text } } } } }))
                << c.params.dump();
        else
            EXPECT_EQ(replies[i]["error"], unknown_resource(c.unknown_uri)) << c.params.dump();
    }
}

// Only checks that each phrase occurs somewhere in its text, not where it occurs or how often.
TEST(McpDocs, TextsCarryTheirFixedPhrases)
{
    using namespace vorla::node;
    struct Case {
        std::string_view text;
        std::vector<std::string_view> phrases;
    };
    std::vector<Case> const cases {
        { MCP_INSTRUCTIONS,
            { "vorla is a self-hosted ingress control plane.",
                "It is CONTROL-PLANE ONLY: it configures WireGuard and Traefik but never carries traffic.",
                "How to help a user with vorla (prefer these tools over raw shell):", "`vorla_diagnose` FIRST",
                "with a concrete fix", "instead of guessing", "`vorla_status`", "`vorla_ls`",
                "`vorla_check` validates vorla.yml before applying", "`vorla_up` brings a node online (background)",
                "`vorla_down`", "(needs confirm:true)", "vorla://docs/overview", "vorla://docs/commands",
                "vorla://docs/playbook", "symptom→cause→fix", "Mental model:", "`vorla serve`", "`vorla up`",
                "(services-only; identity comes from `vorla auth`)", "State lives in ~/.vorla.",
                "The node agent runs rootless (only CAP_NET_ADMIN)." } },
        { DOC_OVERVIEW,
            { "# vorla — architecture\n", "One `vorla` binary, two roles:", "is the WireGuard hub (10.100.0.1)",
                "(endpoint :51820, PersistentKeepalive 25 holds the NAT mapping)", "(10.100.0.2+)",
                "internet → Traefik :443 (TLS) → WireGuard tunnel → node tunnel-ip:port → the service.", "Key facts:",
                "the edge withdraws the route (503/404)", "TLS via Let's Encrypt HTTP-01.",
                "BEFORE writing the Traefik route, so ACME resolves on the first try", "invisible to the operator" } },
        { DOC_COMMANDS,
            { "# vorla commands\n", "Node / operator (rootless):", "`vorla auth --server <url> --token <token>` — ",
                "`vorla check` — ", "`vorla up [-d]` — ", "`vorla down [service]` — ", "`vorla ps`", "`vorla ls`",
                "`vorla diagnose [--json]` — full health + troubleshooting report", "Lifecycle (sudo):",
                "`vorla install` — install the binary + grant CAP_NET_ADMIN + load the wg module",
                "`vorla upgrade [version] [--force]` — update from the releases host (default: latest)",
                "`vorla enable` / `vorla disable` — start on boot via systemd (runs as you, not root)",
                "curl -fsSL ", "/install.sh | bash",
                "(the edge redirects to the downloads host, which serves the binary + installer).",
                "Edge role: `vorla serve`, `vorla reconcile`, `vorla nodes`, `vorla node-rm <id>`, `vorla services`, "
                "`vorla wg-show`, `vorla gen-token`\n",
                "vorla.yml (services-only; identity comes from `vorla auth`):", "services:", "web:", "port: 3000",
                "api:", "path-prefix: /api", "port: 8080", "# path-based routing: shares the host above" } },
        { DOC_PLAYBOOK,
            { "# vorla debug playbook (symptom → cause → fix)\n", "Always start with `vorla_diagnose`. Then:",
                "**Browser TLS warning / cert = 'TRAEFIK DEFAULT CERT'** →", "usually a DNS↔ACME race",
                "**HTTP 502/503/504** →", "the edge reached the route but not your service",
                "**HTTP 404 from the edge** →", "**Connection refused / 000 / can't connect :443** →",
                "**`vorla ls` shows no nodes / node 'dead'** →", "(survives terminal close and reboot)",
                "**NXDOMAIN for the service domain** →", "the edge's Cloudflare token is missing/invalid",
                "**`tunnel` check skipped ('needs CAP_NET_ADMIN')** →", "/usr/local/bin/vorla", "not a dev build",
                "**401 / token rejected** →", "/etc/vorla/vorla.env", "Fix:" } },
    };
    // Each missing phrase fails on its own and is named in the message.
    for (auto const& c : cases)
        for (auto phrase : c.phrases)
            EXPECT_NE(c.text.find(phrase), std::string_view::npos) << phrase;
}
