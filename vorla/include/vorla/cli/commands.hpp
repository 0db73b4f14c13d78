#pragma once

#include "vorla/cli/cli.hpp"

#include <vorla-core/runtime.hpp>

#include <optional>
#include <string>

// The handlers of the subcommands: the node's, the host set-up's and the
// tools' here, the edge role's in its own namespace below. Each returns
// normally on success and throws vorla::core::Error on failure; the dispatch
// adds no context of its own.
namespace vorla::node {

core::Task<> cmd_auth(Cli const& cli);
core::Task<> cmd_check(Cli const& cli);
core::Task<> cmd_up(Cli const& cli);
core::Task<> spawn_detached_up(Cli const& cli);
core::Task<> cmd_down(Cli const& cli, std::optional<std::string> const& service);
core::Task<> cmd_ps(Cli const& cli);
core::Task<> cmd_ls(Cli const& cli);
core::Task<> cmd_diagnose(Cli const& cli, bool json);
core::Task<> run_mcp_server(Cli const& cli);
core::Task<> cmd_install();
core::Task<> cmd_upgrade(std::string const& version, std::optional<std::string> const& from, bool force);
core::Task<> cmd_enable(Cli const& cli);
core::Task<> cmd_disable();
core::Task<> cmd_wg_show(Cli const& cli);
core::Task<> cmd_gen_token();

}

// The edge-role commands load the edge configuration first, then run.
namespace vorla::edge {

core::Task<> cmd_serve(node::Cli const& cli);
core::Task<> cmd_reconcile(node::Cli const& cli);
core::Task<> cmd_nodes(node::Cli const& cli);
core::Task<> cmd_node_rm(node::Cli const& cli, std::string const& id);
core::Task<> cmd_services(node::Cli const& cli);

}
