#include "vorla/agent/own_node.hpp"

#include "vorla/agent/agent_state.hpp"
#include "vorla/agent/node_context.hpp"

#include <vorla-core/error.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vorla::node {

std::optional<std::string> registered_node_id(Cli const& cli)
{
    try {
        return AgentState::load(state_path(cli)).node_id;
    } catch (core::Error const&) {
        // No usable state: the node is found by its name alone.
        return std::nullopt;
    }
}

api::NodeView const* own_node_view(
    api::NodesResp const& listing, std::optional<std::string> const& registered_id, std::string const& name)
{
    auto const& nodes = listing.nodes;
    auto found = nodes.end();
    if (registered_id)
        found = std::find_if(nodes.begin(), nodes.end(), [&](api::NodeView const& node) { return node.id == *registered_id; });
    if (found == nodes.end())
        found = std::find_if(nodes.begin(), nodes.end(), [&](api::NodeView const& node) { return node.name == name; });
    return found == nodes.end() ? nullptr : &*found;
}

core::Task<std::optional<api::NodeView>> find_own_node(
    ApiClient& client, EdgeTarget const& target, Cli const& cli, VorlaFile const& node_file)
{
    std::optional<api::NodesResp> listing;
    try {
        listing = co_await client.list_nodes(target.token);
    } catch (EdgeTimeout& timeout) {
        // An edge that took the request and never answered would make the
        // caller's own request wait as long again.
        throw std::move(timeout).context("query edge");
    } catch (core::Error const&) {
        // A listing past its bound too: a fleet larger than it still comes up.
    }
    if (!listing)
        co_return std::nullopt;
    auto const* own = own_node_view(*listing, registered_node_id(cli), node_name(node_file));
    if (!own)
        co_return std::nullopt;
    co_return *own;
}

std::vector<OrphanService> orphan_services(api::NodeView const& own, VorlaFile const& node_file, std::string const& file)
{
    std::vector<OrphanService> orphans;
    for (auto const& service : own.services) {
        if (node_file.services.contains(service.name))
            continue;
        // `up` never withdraws on its own: what the file dropped stays public until the user says so.
        orphans.push_back(OrphanService { service.name,
            fmt::format("still exposed on the edge as https://{}, but {} no longer names it — withdraw it with "
                        "`vorla down {}`",
                service.host + service.path_prefix.value_or(""), file, service.name) });
    }
    return orphans;
}

}
