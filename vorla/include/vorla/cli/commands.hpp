#pragma once

#include "vorla/cli/cli.hpp"

#include <vorla-core/runtime.hpp>

#include <optional>
#include <string>

// The handlers of the subcommands, in the order of the dispatch table. Each
// returns normally on success and throws vorla::core::Error on failure; the
// dispatch adds no context of its own.
namespace vorla::node {

core::Task<> cmd_auth(Cli const& cli);
core::Task<> cmd_check(Cli const& cli);
core::Task<> cmd_up(Cli const& cli);
core::Task<> spawn_detached_up(Cli const& cli);
core::Task<> cmd_down(Cli const& cli, std::optional<std::string> const& service);
core::Task<> cmd_ps(Cli const& cli);
core::Task<> cmd_ls(Cli const& cli);
core::Task<> cmd_diagnose(Cli const& cli, bool json);
core::Task<> run_mcp_server();
core::Task<> cmd_install();
core::Task<> cmd_upgrade(std::string const& version, std::optional<std::string> const& from, bool force);
core::Task<> cmd_enable(Cli const& cli);
core::Task<> cmd_disable();
// The edge-role commands load the edge configuration first, then run.
core::Task<> cmd_serve(Cli const& cli);
core::Task<> cmd_reconcile(Cli const& cli);
core::Task<> cmd_nodes(Cli const& cli);
core::Task<> cmd_node_rm(Cli const& cli, std::string const& id);
core::Task<> cmd_services(Cli const& cli);
core::Task<> cmd_wg_show(Cli const& cli);
core::Task<> cmd_gen_token();

}
