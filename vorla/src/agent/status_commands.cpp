// `vorla ps` and `vorla ls`: the edge's live view of this node, or of all nodes.
#include "vorla/agent/api_client.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/own_node.hpp"
#include "vorla/agent/status_listing.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace vorla::node {

namespace {

// Any core::Error from the listing request is given the "query edge" context, so a failure names
// this step; other exceptions pass through unchanged.
core::Task<api::NodesResp> query_edge(EdgeTarget target)
{
    ApiClient client(target.url);
    try {
        co_return co_await client.list_nodes(target.token);
    } catch (core::Error& error) {
        throw std::move(error).context("query edge");
    }
}

std::string node_line(api::NodeView const& node)
{
    // Each field is escaped before it is padded, so the widths of 16, 12 and 7 count the escaped
    // text, and a longer field pushes the later columns right.
    return fmt::format("● {} {} {} {}\n", pad_right(escape_control(node.name), 16),
        pad_right(escape_control(node.tunnel_ip), 12), pad_right(escape_control(node.status), 7),
        format_ago(node.last_seen));
}

}

void print_node_services(std::vector<api::ServiceView> const& services)
{
    // An empty list still prints a line under the node, so every node shown is followed by
    // something.
    if (services.empty()) {
        write_stdout("    (no services)\n");
        return;
    }
    std::string text;
    for (auto const& service : services) {
        // The prefix is shown exactly as the edge stored it.
        text += fmt::format("    {} https://{}  →  :{}{}\n", pad_right(escape_control(service.name), 12),
            escape_control(service.host + service.path_prefix.value_or("")), service.port,
            service.auth ? "  [auth]" : "");
    }
    write_stdout(text);
}

std::string format_age(std::int64_t seconds)
{
    // The thresholds test the raw seconds and the printed value uses the clamped one, so an age in
    // the future shows as "0s ago"; integer division rounds down: 89 gives "89s ago", 90 gives "1m
    // ago", 5399 gives "89m ago", 5400 gives "1h ago".
    auto const m = std::max<std::int64_t>(seconds, 0);
    if (seconds < 90)
        return fmt::format("{}s ago", m);
    if (seconds < 5400)
        return fmt::format("{}m ago", m / 60);
    return fmt::format("{}h ago", m / 3600);
}

std::string format_ago(std::int64_t unix_seconds)
{
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock before the epoch counts as the epoch itself.
    std::int64_t const clamped = std::max<std::int64_t>(now, 0);
    std::int64_t age = 0;
    // When last_seen lies ahead of now the difference is negative, and format_age then shows "0s
    // ago".
    if (__builtin_sub_overflow(clamped, unix_seconds, &age))
        age = std::numeric_limits<std::int64_t>::max(); // only a time far before the epoch overflows
    return format_age(age);
}

core::Task<> cmd_ps(Cli const& cli)
{
    // ps needs the node file, because the node's name comes from it, while ls reads it only when
    // present.
    auto const node_file = load_node_file(cli.file);
    auto const target = resolve_edge(cli, &node_file);
    auto const listing = co_await query_edge(target);
    auto const name = node_name(node_file);

    // A renamed node is still found by the id it registered with.
    auto const* found = own_node_view(listing, registered_node_id(cli), name);
    // An unregistered node is not an error: the hint is printed and the command ends normally.
    if (!found) {
        write_stdout(fmt::format("node '{}' is not registered on {} — run `vorla up`\n", escape_control(name),
            escape_control(target.url)));
        co_return;
    }
    write_stdout(fmt::format("node {} — {} ({}, {})\n", escape_control(found->name),
        escape_control(found->tunnel_ip), escape_control(found->status), format_ago(found->last_seen)));
    print_node_services(found->services);
}

core::Task<> cmd_ls(Cli const& cli)
{
    auto const node_file = load_node_file_if_present(cli.file);
    // Without a node file resolve_edge is given nullptr.
    auto const target = resolve_edge(cli, node_file ? &*node_file : nullptr);
    auto const listing = co_await query_edge(target);

    // An empty listing prints one line naming the edge instead of nothing.
    if (listing.nodes.empty()) {
        write_stdout(fmt::format("no nodes registered on {}\n", escape_control(target.url)));
        co_return;
    }
    for (auto const& node : listing.nodes) {
        write_stdout(node_line(node));
        print_node_services(node.services);
    }
}

}
