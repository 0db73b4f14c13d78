// `reconcile`, `nodes`, `node-rm` and `services`: the edge-role commands that
// act once on the edge's own configuration and store.
#include "vorla/cli/commands.hpp"
#include "vorla/edge/edge_config.hpp"

#include <vorla-core/error.hpp>
#include <vorlad/serve/local_commands.hpp>

#include <fmt/format.h>

#include <csignal>
#include <functional>

namespace vorla::node {

namespace {

// A reader that goes away (`vorla nodes | head -1`) must give a write error
// that the command reports, not a signal that kills it.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}

edge::VorladConfig read_edge_config(Cli const& cli)
{
    try {
        return edge::VorladConfig::load(cli.config);
    } catch (core::Error& error) {
        throw std::move(error).context(fmt::format("load edge config {}", cli.config));
    }
}

namespace {

// Each command loads the edge's configuration, then acts on it once.
void on_edge_config(Cli const& cli, std::function<void(edge::VorladConfig const&)> const& act)
{
    auto config = read_edge_config(cli);
    ignore_broken_pipe();
    act(config);
}

}

core::Task<> cmd_reconcile(Cli const& cli)
{
    on_edge_config(cli, edge::force_reconcile);
    co_return;
}

core::Task<> cmd_nodes(Cli const& cli)
{
    on_edge_config(cli, edge::print_nodes);
    co_return;
}

core::Task<> cmd_node_rm(Cli const& cli, std::string const& id)
{
    on_edge_config(cli, [&id](edge::VorladConfig const& config) { edge::remove_node(config, id); });
    co_return;
}

core::Task<> cmd_services(Cli const& cli)
{
    on_edge_config(cli, edge::print_services);
    co_return;
}

}
