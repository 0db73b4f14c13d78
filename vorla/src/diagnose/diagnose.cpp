/*
 * Runs the diagnose command's checks from a node and gathers them into a report of CheckResults.
 * cmd_diagnose resolves the edge URL and token, turning a failure there into a lone auth check,
 * and reads any registration on file from the agent state. run_diagnose then runs the edge and
 * node check, the tunnel check and the overlay check. For each service in vorla.yml it adds a
 * DNS-over-HTTPS lookup, HTTPS and certificate probes, the HTTP status and a loopback connect.
 * Most steps catch their own failures and record them as results, so one broken part does not hide
 * the rest.
 */
#include "vorla/diagnose/diagnose.hpp"
#include "vorla/agent/api_client.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/diagnose/doh_lookup.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/agent_state.hpp"
#include "vorla/agent/registration_answer.hpp"
#include "vorla/agent/status_listing.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/http/client.hpp>
#include <vorla-wg/backend.hpp>
#include <vorla-api/path_prefix.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

namespace vorla::node {

namespace {

// A newest handshake younger than this many seconds counts as fresh; at or past it, check_tunnel
// warns of a stale tunnel.
constexpr std::uint64_t fresh_handshake_secs = 180;
// Request timeout of both probe clients, so a host that does not answer ends a probe instead of
// stalling the report.
constexpr std::chrono::seconds probe_timeout { 8 };

// Hint given with the auth check when no edge URL and token could be resolved.
constexpr char const* auth_fix = "run `vorla auth --server <url> --token <token>`";

// The message of whatever a step threw, outermost layer only.
std::string outermost_message(std::exception const& failure)
{
    if (auto const* error = dynamic_cast<core::Error const*>(&failure))
        return error->message();
    return failure.what();
}

// A client that cannot be built comes back empty instead of throwing, and probe then treats it as
// never answering.
std::optional<core::HttpClient> probe_client(core::TlsVerification verification)
{
    try {
        return core::HttpClient(core::HttpClientOptions { .timeout = probe_timeout, .tls_verification = verification });
    } catch (std::exception const&) {
        return std::nullopt; // an unreadable SSL_CERT_FILE, say: the probes needing it fail
    }
}

// The status of GET url, or nothing when no answer came.
core::Task<std::optional<unsigned>> probe(std::optional<core::HttpClient>& client, std::string url)
{
    if (!client)
        co_return std::nullopt;
    core::HttpRequest request;
    request.url = std::move(url);
    try {
        auto const response = co_await client->request(std::move(request));
        // Any status counts as an answer, 404 and 5xx included; only a thrown failure yields
        // nothing.
        co_return response.status;
    } catch (std::exception const&) {
        co_return std::nullopt;
    }
}

// True when a TCP connect to the IPv4 loopback on port succeeds; a refused or failed connect gives
// false.
core::Task<bool> something_listens(std::uint16_t port)
{
    boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
    boost::asio::ip::tcp::endpoint const endpoint(boost::asio::ip::address_v4::loopback(), port);
    try {
        co_await socket.async_connect(endpoint, boost::asio::use_awaitable);
    } catch (std::exception const&) {
        co_return false;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return true;
}

// Puts the separator between items only: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string join(std::vector<std::string> const& texts, std::string_view separator)
{
    std::string joined;
    for (auto const& text : texts) {
        if (!joined.empty())
            joined += separator;
        joined += text;
    }
    return joined;
}

bool share_an_address(std::vector<std::string> const& left, std::vector<std::string> const& right)
{
    return std::any_of(left.begin(), left.end(),
        [&](std::string const& address) { return std::find(right.begin(), right.end(), address) != right.end(); });
}

// The edge check, and the node check when the edge answered.
core::Task<> check_edge_and_node(DiagnoseInputs const& inputs, std::vector<CheckResult>& checks)
{
    // listing stays empty when the client throws, and failure then holds that outermost message.
    std::optional<api::NodesResp> listing;
    std::string failure;
    try {
        ApiClient client(inputs.edge_url);
        listing = co_await client.list_nodes(inputs.token);
    } catch (std::exception const& error) {
        failure = outermost_message(error);
    }
    // Without a listing the node cannot be judged, so only the edge failure is recorded.
    if (!listing) {
        checks.push_back(CheckResult::fail("edge", fmt::format("cannot reach the edge or the token was rejected: {}", failure),
            "run `vorla auth --server <url> --token <token>`, and confirm the edge is serving (https://<edge>/healthz)"));
        co_return;
    }
    checks.push_back(CheckResult::ok("edge", fmt::format("reached {} and the token was accepted", inputs.edge_url)));

    auto const& nodes = listing->nodes;
    auto const node = std::find_if(nodes.begin(), nodes.end(),
        [&](api::NodeView const& view) { return view.name == inputs.node_name; });
    if (node == nodes.end()) {
        checks.push_back(CheckResult::fail("node", fmt::format("'{}' is not registered on the edge", inputs.node_name),
            "run `vorla up` (or `sudo vorla enable` to keep it up across reboots)"));
    } else if (node->status == "active") {
        checks.push_back(CheckResult::ok("node",
            fmt::format("'{}' registered and active (last seen {})", inputs.node_name, humanize_age(node->last_seen))));
    } else {
        checks.push_back(CheckResult::warn("node",
            fmt::format("'{}' is {} (last seen {})", inputs.node_name, node->status, humanize_age(node->last_seen)),
            "the agent stopped heartbeating — run `vorla up` (or `vorla enable`) to bring it back"));
    }
}

// Reads this host's peers over netlink; a failed read is recorded as a Skip rather than a failure.
CheckResult check_tunnel(std::string const& interface)
{
    std::vector<wg::PeerStatus> peers;
    try {
        peers = wg::NetlinkWg(interface).read_interface_data();
    } catch (std::exception const&) {
        return CheckResult { "tunnel", CheckStatus::Skip,
            fmt::format("could not read {} (no interface yet, or missing CAP_NET_ADMIN — run the installed "
                        "/usr/local/bin/vorla)",
                interface),
            std::nullopt };
    }
    if (peers.empty())
        return CheckResult::fail("tunnel", fmt::format("interface {} exists but has no peers", interface),
            "run `vorla up` to configure the hub peer");

    // Takes the newest handshake of all peers and ignores peers that never handshook: peers at
    // 100, 250 and none give 250.
    std::optional<std::uint64_t> newest;
    for (auto const& peer : peers) {
        if (peer.last_handshake && (!newest || *peer.last_handshake > *newest))
            newest = peer.last_handshake;
    }
    if (!newest)
        return CheckResult::warn("tunnel", fmt::format("{} up but no handshake yet", interface),
            "give it ~25s; if it never handshakes, UDP 51820 is likely blocked on the edge");

    // A clock behind the handshake clamps the age to 0. With now 1000 and newest 900 the age is
    // 100, which is fresh; with newest 700 it is 300, which is stale.
    auto const now = unix_now();
    auto const age = now > *newest ? now - *newest : 0;
    if (age < fresh_handshake_secs)
        return CheckResult::ok("tunnel", fmt::format("{} up, hub handshake {}s ago", interface, age));
    return CheckResult::warn("tunnel", fmt::format("{} up but last handshake {}s ago (stale)", interface, age),
        "the agent may be down, or UDP 51820 is blocked on the edge firewall — check `vorla ps` and Lightsail "
        "networking");
}

// The check `up` makes of a registration answer, made again of the one on
// file: the host's networks may have changed since.
std::optional<CheckResult> check_overlay(DiagnoseInputs const& inputs)
{
    // Unless both the server peer's allowed IPs and a tunnel address are on file, no overlay check
    // is added at all.
    if (!inputs.overlay || !inputs.tunnel_ip)
        return std::nullopt;
    std::optional<std::string> over;
    try {
        // Yields the host network the overlay range lies over, or nothing; only a core::Error from
        // reading the networks becomes a Skip.
        over = overlay_over_host_network(
            *inputs.overlay, *inputs.tunnel_ip, inputs.interface, networks_not_of_key(inputs.private_key));
    } catch (core::Error const& error) {
        return CheckResult { "overlay", CheckStatus::Skip,
            fmt::format("could not read this host's networks: {}", error.one_line()), std::nullopt };
    }
    // The overlay comes from the state file, so its control characters are escaped before it
    // enters a message.
    auto const overlay = core::escape_control(*inputs.overlay);
    if (!over)
        return CheckResult::ok("overlay", fmt::format("{} lies over none of this host's networks", overlay));
    return CheckResult::fail("overlay", fmt::format("{} lies over this host's own network {}", overlay, *over),
        "give the edge an overlay range that none of this host's networks use (`cidr` under `[overlay]` in its "
        "vorlad.toml), then run `vorla down` and `vorla up`");
}

CheckResult check_dns(std::string const& host, std::optional<std::vector<std::string>> const& answer,
    std::vector<std::string> const& edge_addresses)
{
    auto const name = "dns:" + host;
    // An unreachable resolver says nothing about the record.
    if (!answer)
        return CheckResult::warn(name,
            fmt::format("could not ask the DNS-over-HTTPS resolver about {} (resolver unreachable)", host),
            "check that this machine reaches the resolver over HTTPS (VORLA_DOH_URL names another one)");
    auto const& addresses = *answer;
    if (addresses.empty())
        return CheckResult::fail(name, fmt::format("{} does not resolve (NXDOMAIN)", host),
            "the edge creates this A record on expose — run `vorla up`; if it persists, check the edge's Cloudflare "
            "token");
    if (share_an_address(addresses, edge_addresses))
        return CheckResult::ok(name, fmt::format("resolves to the edge ({})", join(addresses, ", ")));
    return CheckResult::warn(name,
        fmt::format("resolves to {} but the edge is {}", join(addresses, ","), join(edge_addresses, ",")),
        "point the record at the edge (or let vorla manage DNS)");
}

// 200 to 299 pass, 502 to 504 and 404 fail with their own hints, and anything else, such as 301 or
// 500, only warns.
CheckResult check_http(std::string const& target, unsigned status)
{
    auto const name = "http:" + target;
    if (status >= 200 && status <= 299)
        return CheckResult::ok(name, fmt::format("{} end-to-end", status));
    if (status >= 502 && status <= 504)
        return CheckResult::fail(name, fmt::format("{} — the edge reached the route but not your service", status),
            "tunnel down or the service isn't reachable on its port: check `tunnel` above, and that your app listens "
            "on 0.0.0.0:<port> (not just 127.0.0.1)");
    if (status == 404)
        return CheckResult::fail(name, "404 — no matching route on the edge (or the backend has no such path)",
            "route withdrawn (node dead/deregistered) → run `vorla up`; if path-routed, confirm your app serves the "
            "prefix path");
    return CheckResult::warn(name, fmt::format("unexpected status {}", status), "inspect the edge logs");
}

// verifying checks certificates and trusting accepts any; either is empty if building it failed.
struct ProbeClients {
    std::optional<core::HttpClient> verifying;
    std::optional<core::HttpClient> trusting;
};

// Appends the DNS, HTTPS, certificate, HTTP and backend results for one service, in that order.
// The certificate and HTTP results appear only when the HTTPS probe got an answer.
core::Task<> check_service(std::string const& name, ServiceSpec const& service,
    std::vector<std::string> const& edge_addresses, ProbeClients& clients, std::vector<CheckResult>& checks)
{
    auto const target = service.host + api::normalize_prefix(service.path_prefix).value_or("");

    auto const addresses = co_await doh_resolve_a(service.host);
    checks.push_back(check_dns(service.host, addresses, edge_addresses));

    auto const url = fmt::format("https://{}/", target);
    // Reachability goes through the trusting client, so a certificate that is not yet trusted does
    // not hide whether the route answers.
    auto const status = co_await probe(clients.trusting, url);
    if (!status) {
        checks.push_back(CheckResult::fail("https:" + service.host, fmt::format("cannot connect to {}:443", service.host),
            "check DNS points at the edge, the edge is up, and TCP 443 is open in the Lightsail firewall"));
    } else {
        // Any answer through the verifying client means the certificate was accepted; any failure
        // there is reported as an untrusted certificate. The HTTP verdict uses the trusting
        // probe's status.
        if (co_await probe(clients.verifying, url))
            checks.push_back(CheckResult::ok("cert:" + service.host, "valid Let's Encrypt certificate"));
        else
            checks.push_back(CheckResult::fail("cert:" + service.host,
                "TLS cert not trusted (Traefik default cert — Let's Encrypt hasn't issued yet)",
                "usually a DNS↔ACME race: make sure DNS resolves (above); vorla now creates DNS before the route so "
                "this self-heals. If stuck, restart Traefik on the edge"));
        checks.push_back(check_http(target, *status));
    }

    // The backend check runs whatever the HTTPS probes found, against the service's port on this
    // host's loopback.
    if (co_await something_listens(service.port))
        checks.push_back(CheckResult::ok("backend:" + name, fmt::format("service listening on :{}", service.port)));
    else
        checks.push_back(CheckResult::fail("backend:" + name, fmt::format("nothing listening on 127.0.0.1:{}", service.port),
            fmt::format("start your service on port {} (bind 0.0.0.0 so the tunnel can reach it)", service.port)));
}

}

core::Task<DiagnoseReport> run_diagnose(DiagnoseInputs inputs)
{
    std::vector<CheckResult> checks;
    co_await check_edge_and_node(inputs, checks);
    // A direct netlink read: the chain is the command's only task.
    checks.push_back(check_tunnel(inputs.interface));
    if (auto overlay = check_overlay(inputs))
        checks.push_back(std::move(*overlay));

    // Both probe clients are built once and shared by every service check.
    ProbeClients clients { probe_client(core::TlsVerification::Full), probe_client(core::TlsVerification::Nothing) };
    // The edge's own A records, also looked up over DNS-over-HTTPS. With no answer the list is
    // empty, and every service that does resolve then gets a DNS warning.
    auto const edge_addresses = (co_await doh_resolve_a(url_host(inputs.edge_url))).value_or(std::vector<std::string> {});

    // With no services this adds a warning, and the loop below adds nothing.
    if (inputs.node_file.services.empty())
        checks.push_back(CheckResult::warn("services", "no services declared in vorla.yml",
            "add a service under `services:` and run `vorla up`"));
    for (auto const& [name, service] : inputs.node_file.services)
        co_await check_service(name, service, edge_addresses, clients, checks);

    DiagnoseReport report;
    report.ok = no_failures(checks);
    report.checks = std::move(checks);
    co_return report;
}

// now is capped at the int64 maximum, and an overflowing subtraction saturates. For example, now
// 1000 and last seen 940 give an age of 60, which is handed to format_age.
std::string humanize_age(std::int64_t unix_seconds)
{
    auto const now = static_cast<std::int64_t>(std::min<std::uint64_t>(unix_now(), std::numeric_limits<std::int64_t>::max()));
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, unix_seconds, &age))
        age = std::numeric_limits<std::int64_t>::max(); // only a time far before the epoch overflows
    return age_text(age);
}

std::string age_text(std::int64_t age)
{
    // A negative age, meaning a time in the future, reads as "just now".
    if (age < 0)
        return "just now";
    return format_age(age);
}

std::string url_host(std::string_view url)
{
    while (url.starts_with("https://"))
        url.remove_prefix(8);
    while (url.starts_with("http://"))
        url.remove_prefix(7);
    url = url.substr(0, url.find('/'));
    url = url.substr(0, url.find(':'));
    return std::string(url);
}

std::uint64_t unix_now()
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Fills DiagnoseInputs from the CLI, the node file and the agent state, runs the checks and prints
// the report in the form the json flag selects.
core::Task<> cmd_diagnose(Cli const& cli, bool json)
{
    // With no vorla.yml the file is empty, so run_diagnose records its no-services warning.
    auto node_file = load_node_file_if_present(cli.file).value_or(VorlaFile {});

    std::optional<EdgeTarget> target;
    std::string unresolved;
    try {
        // resolve_edge is given the node file as well; any exception it throws becomes the auth
        // check's message.
        target = resolve_edge(cli, &node_file);
    } catch (std::exception const& error) {
        unresolved = outermost_message(error);
    }
    // When the edge cannot be resolved, the report holds just the failed auth check and no other
    // check runs.
    if (!target) {
        DiagnoseReport report;
        report.ok = false;
        report.checks.push_back(CheckResult::fail("auth", unresolved, auth_fix));
        print_diagnose_report(report, json);
        co_return;
    }

    DiagnoseInputs inputs;
    inputs.edge_url = std::move(target->url);
    inputs.token = std::move(target->token);
    inputs.node_name = node_name(node_file);
    inputs.node_file = std::move(node_file);
    inputs.interface = cli.interface;
    try {
        // Any failure to load the state is swallowed. The overlay fields are set only when both
        // the server peer and the tunnel IP are on file; otherwise check_overlay adds nothing.
        auto const state = AgentState::load(state_path(cli));
        if (state.server_peer && state.tunnel_ip) {
            inputs.overlay = state.server_peer->allowed_ips;
            inputs.tunnel_ip = state.tunnel_ip;
            inputs.private_key = state.private_key;
        }
    } catch (std::exception const&) {
        // No registration to check the overlay of.
    }
    auto const report = co_await run_diagnose(std::move(inputs));
    print_diagnose_report(report, json);
}

}
