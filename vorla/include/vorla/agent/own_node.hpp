#pragma once

#include "vorla/agent/api_client.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/node_file.hpp"
#include "vorla/cli/cli.hpp"

#include <vorla-api/api_records.hpp>

#include <optional>
#include <string>
#include <vector>

// Which row of the edge's listing is this node's own. The edge keeps the name
// a node first registered under, so after a rename of `node:` only the node
// id of the registration in the agent state still finds it.
namespace vorla::node {

// The node id of the registration in the agent state; nothing when there is
// none or the state cannot be read.
std::optional<std::string> registered_node_id(Cli const& cli);

// The row of the registered node id when the listing holds it, else the first
// row of the node file's name; null when neither is there.
api::NodeView const* own_node_view(
    api::NodesResp const& listing, std::optional<std::string> const& registered_id, std::string const& name);

// This node's row on the edge, from one listing; nothing when the listing
// fails (the caller's own request then meets the same edge and says why) or
// the edge does not know the node. A listing the edge did not answer whole
// in time fails with "query edge" over the time-out.
core::Task<std::optional<api::NodeView>> find_own_node(
    ApiClient& client, EdgeTarget const& target, Cli const& cli, VorlaFile const& node_file);

// The services that the edge holds for this node and the node file no longer
// names, each with what tells the user how to withdraw it (`file` is the
// node file's path as given).
struct OrphanService {
    std::string name;
    std::string message;
};
std::vector<OrphanService> orphan_services(
    api::NodeView const& own, VorlaFile const& node_file, std::string const& file);

}
