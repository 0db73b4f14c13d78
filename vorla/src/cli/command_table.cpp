/*
 * Builds the single table that ties each subcommand to its name, help text, argument bindings and
 * handler. Each row is a CommandRow of one command type from the command namespace. Its argument
 * entries bind a flag or positional name to a member of that type, and its lambda turns a parsed
 * value of that type into the coroutine task that runs the command. Edge-side rows call into
 * edge::, and several handlers take no Cli at all. Dispatch in run_cli finds a row with std::get
 * on its command type, so no two rows may share one.
 */
#include "vorla/cli/command_table.hpp"

#include "vorla/cli/commands.hpp"

namespace vorla::node {

// Returns the table by reference; it is built on the first call and lives until exit, so callers
// may keep the reference.
CommandTable const& command_table()
{
    using namespace command;
    // A function-local static, so the table is constructed only once, even when several threads
    // make the first call together. An argument entry reads name, help text, member pointer, then
    // optional trailing fields: NodeRm's ID passes true as a fourth field, and Upgrade's VERSION
    // passes false and the default text "latest". The up row shows how a parsed flag steers its
    // handler: with -d set, spawn_detached_up runs in place of cmd_up.
    static CommandTable const table {
        CommandRow<Auth> { "auth", "Save the edge URL + token to ~/.vorla/credentials so later commands need no flags",
            {}, [](Cli const& cli, Auth const&) { return cmd_auth(cli); } },
        CommandRow<Check> { "check",
            "Validate vorla.yml against the edge (domains, conflicts) without changing anything", {},
            [](Cli const& cli, Check const&) { return cmd_check(cli); } },
        CommandRow<Up> { "up",
            "Bring up the tunnel and announce vorla.yml services (runs `check` first), then heartbeat",
            { { "-d,--detach", "Run in the background (detached) instead of in the foreground", &Up::detach } },
            [](Cli const& cli, Up const& up) { return up.detach ? spawn_detached_up(cli) : cmd_up(cli); } },
        CommandRow<Down> { "down", "Withdraw one service by name, or (with no name) tear the whole node down",
            { { "SERVICE", "Service to withdraw; omit to deregister + drop the tunnel", &Down::service } },
            [](Cli const& cli, Down const& down) { return cmd_down(cli, down.service); } },
        CommandRow<Ps> { "ps", "Show this node's services and their live status on the edge", {},
            [](Cli const& cli, Ps const&) { return cmd_ps(cli); } },
        CommandRow<Ls> { "ls", "List every node and service the edge knows about", {},
            [](Cli const& cli, Ls const&) { return cmd_ls(cli); } },
        CommandRow<Diagnose> { "diagnose",
            "Full health + troubleshooting report (edge, node, tunnel, DNS, cert, HTTP, backend)",
            { { "--json", "Emit machine-readable JSON instead of text", &Diagnose::json } },
            [](Cli const& cli, Diagnose const& diagnose) { return cmd_diagnose(cli, diagnose.json); } },
        CommandRow<Mcp> { "mcp", "Run as an MCP server over stdio (for LLM clients like Claude Code)", {},
            [](Cli const& cli, Mcp const&) { return run_mcp_server(cli); } },
        CommandRow<Install> { "install",
            "Install the vorla tool on this node (run with sudo — the only privileged step). Copies the binary, "
            "grants it CAP_NET_ADMIN, and loads the WireGuard module. Stores no token or config: use `vorla auth` + "
            "`vorla up` (both rootless) after",
            {}, [](Cli const&, Install const&) { return cmd_install(); } },
        CommandRow<Upgrade> { "upgrade",
            "Update the installed binary from the releases host (run with sudo). Downloads, validates, and swaps it "
            "in atomically",
            {
                { "VERSION", "Release to install — \"latest\" (default) or a version like 0.1.0", &Upgrade::version,
                    false, "latest" },
                { "--from",
                    "Override the releases base URL (default: the built-in downloads host, or $VORLA_RELEASES_URL)",
                    &Upgrade::from },
                { "--force", "Re-download and reinstall even when the version already matches", &Upgrade::force },
            },
            [](Cli const&, Upgrade const& upgrade) {
                // The Cli is not used here: upgrade works only from its own version, source
                // override and force flag.
                return cmd_upgrade(upgrade.version, upgrade.from, upgrade.force);
            } },
        CommandRow<Enable> { "enable",
            "Start the agent now and on every boot, via systemd (run with sudo, once). The service runs as your "
            "user with only CAP_NET_ADMIN — not root",
            {}, [](Cli const& cli, Enable const&) { return cmd_enable(cli); } },
        CommandRow<Disable> { "disable", "Stop the boot service and remove its unit (run with sudo)", {},
            [](Cli const&, Disable const&) { return cmd_disable(); } },
        CommandRow<Serve> { "serve", "Run this box as the EDGE: WireGuard hub + API + Traefik config + DNS (forever)",
            {}, [](Cli const& cli, Serve const&) { return edge::cmd_serve(cli); } },
        CommandRow<Reconcile> { "reconcile", "Force-regenerate WireGuard peers + Traefik config from the DB (edge)",
            {}, [](Cli const& cli, Reconcile const&) { return edge::cmd_reconcile(cli); } },
        CommandRow<Nodes> { "nodes", "List enrolled nodes (edge)", {},
            [](Cli const& cli, Nodes const&) { return edge::cmd_nodes(cli); } },
        CommandRow<NodeRm> { "node-rm", "Remove a node, withdrawing its peer + routes (edge)",
            { { "ID", "", &NodeRm::id, true } },
            [](Cli const& cli, NodeRm const& node_rm) { return edge::cmd_node_rm(cli, node_rm.id); } },
        CommandRow<Services> { "services", "List exposed services from the edge database", {},
            [](Cli const& cli, Services const&) { return edge::cmd_services(cli); } },
        CommandRow<WgShow> { "wg-show", "Show local WireGuard peers + handshakes (works on edge or node)", {},
            [](Cli const& cli, WgShow const&) { return cmd_wg_show(cli); } },
        CommandRow<GenToken> { "gen-token", "Print a fresh random token (for use as an enrollment secret)", {},
            [](Cli const&, GenToken const&) { return cmd_gen_token(); } },
    };
    return table;
}

}
