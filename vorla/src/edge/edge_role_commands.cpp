// `reconcile`, `nodes`, `node-rm` and `services`: the edge-role commands that
// act once on the edge's own configuration and store.
#include "vorla/cli/commands.hpp"
#include "vorla/edge/edge_config.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>
#include <vorla-core/text.hpp>
#include <vorlad/serve/local_commands.hpp>

#include <fmt/format.h>

#include <csignal>
#include <functional>

namespace vorla::edge {

namespace {

// A reader that goes away (`vorla nodes | head -1`) must give a write error
// that the command reports, not a signal that kills it.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

// A misspelt key is ignored, so it silently takes its default (an empty
// domain policy allows every host): say so for each at start.
void warn_about_unknown_keys(std::string const& path, std::vector<UnknownKey> const& keys)
{
    for (auto const& unknown : keys) {
        auto const where = unknown.line ? fmt::format("{}, line {}", path, unknown.line) : path;
        auto const key = core::escape_control(unknown.key);
        if (unknown.table.empty())
            core::logger("vorlad::run").warn("{}: unknown top-level key `{}` is ignored", where, key);
        else
            core::logger("vorlad::run").warn("{}: unknown key `{}` in [{}] is ignored", where, key, unknown.table);
    }
}

}

VorladConfig read_edge_config(node::Cli const& cli, EdgeRole role)
{
    auto const in_context = [&](core::Error& error) {
        return std::move(error).context(fmt::format("load edge config {}", cli.config));
    };
    VorladConfig config;
    try {
        config = VorladConfig::load(cli.config);
    } catch (core::Error& error) {
        throw in_context(error);
    }
    // A misspelt key is named before a refusal it may explain.
    warn_about_unknown_keys(cli.config, config.unknown_keys);
    if (role == EdgeRole::Serve) {
        try {
            config.check_serving();
        } catch (core::Error& error) {
            throw in_context(error);
        }
    }
    return config;
}

namespace {

// Each command loads the edge's configuration, then acts on it once.
void on_edge_config(node::Cli const& cli, std::function<void(VorladConfig const&)> const& act)
{
    auto config = read_edge_config(cli);
    ignore_broken_pipe();
    act(config);
}

}

core::Task<> cmd_reconcile(node::Cli const& cli)
{
    on_edge_config(cli, force_reconcile);
    co_return;
}

core::Task<> cmd_nodes(node::Cli const& cli)
{
    on_edge_config(cli, print_nodes);
    co_return;
}

core::Task<> cmd_node_rm(node::Cli const& cli, std::string const& id)
{
    on_edge_config(cli, [&id](VorladConfig const& config) { remove_node(config, id); });
    co_return;
}

core::Task<> cmd_services(node::Cli const& cli)
{
    on_edge_config(cli, print_services);
    co_return;
}

}
