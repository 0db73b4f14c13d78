/*
 * Holds the fixed text the MCP server hands to clients and the three handlers that serve it.
 * mcp_initialize answers the handshake with the chosen protocol version, the advertised
 * capabilities and MCP_INSTRUCTIONS. mcp_resources_list describes each entry of RESOURCES, and
 * mcp_resources_read looks a URI up in the same table and returns its Markdown. RESOURCES is the
 * one place that ties each URI to its name, description and text, so a document is added by adding
 * a row there.
 */
#include "vorla/mcp/mcp_docs.hpp"

#include "vorla/cli/cli.hpp"

#include <array>
#include <string>

namespace vorla::node {

using nlohmann::json;

// Sent as the "instructions" member of every initialize reply. The resource URIs it names must
// match those in RESOURCES for a client following it to read them.
std::string_view const MCP_INSTRUCTIONS = R"(vorla is a self-hosted ingress control plane. It exposes services running on a machine behind CGNAT to the public internet through a WireGuard tunnel to a public 'edge' box, with Traefik terminating TLS. It is CONTROL-PLANE ONLY: it configures WireGuard and Traefik but never carries traffic.

How to help a user with vorla (prefer these tools over raw shell):
- When anything is wrong, call `vorla_diagnose` FIRST. It returns a verdict per check (edge, node, tunnel, DNS, cert, HTTP, backend) with a concrete fix; drive the debugging from it instead of guessing.
- `vorla_status` and `vorla_ls` show the current state; `vorla_check` validates vorla.yml before applying.
- `vorla_up` brings a node online (background); `vorla_down` withdraws a service or the whole node (needs confirm:true).
- Read the resources vorla://docs/overview, vorla://docs/commands and vorla://docs/playbook for the architecture, the full command set and a symptom→cause→fix table.

Mental model: one `vorla` binary, two roles — edge (`vorla serve`) and node (`vorla up`). A node lists the services it exposes in vorla.yml (services-only; identity comes from `vorla auth`). State lives in ~/.vorla. The node agent runs rootless (only CAP_NET_ADMIN).)";

std::string_view const DOC_OVERVIEW = R"(# vorla — architecture

One `vorla` binary, two roles:

- **edge** (`vorla serve`): the control plane on a public box. It owns the SQLite DB (nodes, keys, tunnel IPs, services), is the WireGuard hub (10.100.0.1), generates Traefik's dynamic config and manages DNS (Cloudflare). It is fronted by Traefik at vorla.<your-domain>.
- **node** (`vorla up`): a home machine behind CGNAT. It dials out to the hub (endpoint :51820, PersistentKeepalive 25 holds the NAT mapping), gets a tunnel IP (10.100.0.2+) and announces its services.

The data path (vorla is never in it):

internet → Traefik :443 (TLS) → WireGuard tunnel → node tunnel-ip:port → the service.

Key facts:

- WireGuard is a kernel tunnel: `vorla up` only configures it, then heartbeats. Stop heartbeating past the timeout and the edge withdraws the route (503/404).
- TLS via Let's Encrypt HTTP-01. The edge creates the DNS A record BEFORE writing the Traefik route, so ACME resolves on the first try.
- Two tokens: the shared *enrollment* token (the join key, kept in ~/.vorla/credentials and in the edge's environment) and a per-node token (issued at register, kept in ~/.vorla/agent.json, invisible to the operator).
- Config: ~/.vorla/credentials (server + enrollment token), ~/.vorla/agent.json (node identity), vorla.yml (services to expose).
)";

std::string_view const DOC_COMMANDS = R"(# vorla commands

Node / operator (rootless):

- `vorla auth --server <url> --token <token>` — join an edge; saves ~/.vorla/credentials
- `vorla check` — validate vorla.yml against the edge
- `vorla up [-d]` — bring up the tunnel and announce services (-d for background)
- `vorla down [service]` — withdraw one service, or tear the whole node down
- `vorla ps` / `vorla ls` — this node's services and status / all nodes and services
- `vorla diagnose [--json]` — full health + troubleshooting report

Lifecycle (sudo):

- `vorla install` — install the binary + grant CAP_NET_ADMIN + load the wg module
- `vorla upgrade [version] [--force]` — update from the releases host (default: latest)
- `vorla enable` / `vorla disable` — start on boot via systemd (runs as you, not root)

A fresh node in one line:

    curl -fsSL https://vorla.<your-domain>/install.sh | bash

(the edge redirects to the downloads host, which serves the binary + installer).

Edge role: `vorla serve`, `vorla reconcile`, `vorla nodes`, `vorla node-rm <id>`, `vorla services`, `vorla wg-show`, `vorla gen-token`

vorla.yml (services-only; identity comes from `vorla auth`):

```yaml
services:
  web:
    host: app.example.com
    port: 3000
  api:
    host: app.example.com
    path-prefix: /api   # path-based routing: shares the host above
    port: 8080          # only app.example.com/api goes to this service
```
)";

std::string_view const DOC_PLAYBOOK = R"(# vorla debug playbook (symptom → cause → fix)

Always start with `vorla_diagnose`. Then:

- **Browser TLS warning / cert = 'TRAEFIK DEFAULT CERT'** → Let's Encrypt has not issued yet, usually a DNS↔ACME race. Fix: make the domain resolve to the edge (diagnose `dns:`); it then self-issues. If stuck, restart Traefik on the edge.
- **HTTP 502/503/504** → the edge reached the route but not your service. Fix: the tunnel is down (diagnose `tunnel:`, run `vorla up`), or the service is not listening on 0.0.0.0:<port> (it binds 127.0.0.1 only).
- **HTTP 404 from the edge** → no route for that host: the node is dead or deregistered. Fix: `vorla up`.
- **Connection refused / 000 / can't connect :443** → DNS not pointing at the edge, the edge is down, or TCP 443 is not open in the edge firewall.
- **`vorla ls` shows no nodes / node 'dead'** → the agent stopped heartbeating (the foreground `up` was closed). Fix: `vorla up -d`, or `sudo vorla enable` (survives terminal close and reboot).
- **NXDOMAIN for the service domain** → the A record is missing; the edge creates it on expose. Fix: `vorla up`; if it persists, the edge's Cloudflare token is missing/invalid.
- **`tunnel` check skipped ('needs CAP_NET_ADMIN')** → a build without the capability. Fix: run the installed /usr/local/bin/vorla (it has the capability), not a dev build.
- **401 / token rejected** → a wrong or missing enrollment token. Fix: `vorla auth --server <url> --token <token>` with the token from the edge (`vorla gen-token` originally, or VORLA_ENROLLMENT_TOKEN in /etc/vorla/vorla.env on the edge).
)";

namespace {

// One readable document: uri, name and description go out in resources/list, while text goes out
// only in resources/read.
struct Resource {
    std::string_view uri;
    std::string_view name;
    std::string_view description;
    // A reference bound to one of the DOC_ globals. Those are defined earlier in this file, so
    // they are initialised before RESOURCES binds to them.
    std::string_view const& text;
};

// Both the listing and the read declare every resource as Markdown.
constexpr std::string_view MARKDOWN = "text/markdown";

// The order here is the order of resources/list, and mcp_resources_read scans these entries in the
// same order.
std::array<Resource, 3> const RESOURCES { {
    { "vorla://docs/overview", "vorla overview", "Architecture and concepts.", DOC_OVERVIEW },
    { "vorla://docs/commands", "vorla commands", "CLI command reference.", DOC_COMMANDS },
    { "vorla://docs/playbook", "vorla debug playbook", "Symptom → cause → fix.", DOC_PLAYBOOK },
} };

// The member as text when params is an object holding a text there.
std::string text_member(json const& params, char const* key)
{
    // A non-object params, a missing key or a non-string value all give an empty string rather
    // than an error, so each caller decides what empty means.
    if (!params.is_object())
        return {};
    auto member = params.find(key);
    if (member == params.end() || !member->is_string())
        return {};
    return member->get<std::string>();
}

}

json mcp_initialize(json const& params)
{
    // A missing or unknown protocolVersion reaches mcp_rules as empty or unmatched text, which
    // gives the rules of MCP_PROTOCOL_VERSIONS[0]. dispatch reads the protocolVersion of this
    // result back to set the session's rules.
    std::string_view version = mcp_rules(text_member(params, "protocolVersion")).version;
    // The empty objects declare the tools and resources features with no options, and serverInfo
    // reports this build's VERSION.
    return {
        { "protocolVersion", version },
        { "capabilities", { { "tools", json::object() }, { "resources", json::object() } } },
        { "serverInfo", { { "name", "vorla" }, { "version", VERSION } } },
        { "instructions", MCP_INSTRUCTIONS },
    };
}

json mcp_resources_list()
{
    // dispatch wraps this array under "resources" in the reply.
    json records = json::array();
    for (auto const& resource : RESOURCES)
        records.push_back({
            { "uri", resource.uri },
            { "name", resource.name },
            { "description", resource.description },
            { "mimeType", MARKDOWN },
        });
    return records;
}

McpOutcome mcp_resources_read(json const& params)
{
    // An absent or non-string uri becomes empty and falls through to the error, which then reads
    // "unknown resource: " with nothing after it.
    std::string uri = text_member(params, "uri");
    for (auto const& resource : RESOURCES)
        if (uri == resource.uri)
            return json { { "contents", json::array({ { { "uri", uri }, { "mimeType", MARKDOWN }, { "text", shown_to_client(resource.text) } } }) } };
    // The error echoes the client's URI. reply_to passes error messages through shown_to_client,
    // so control characters in the URI are escaped.
    return McpError { MCP_INVALID_PARAMS, "unknown resource: " + uri };
}

}
