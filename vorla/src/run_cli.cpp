#include "vorla/run_cli.hpp"

#include "vorla/cli.hpp"
#include "vorla/commands.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include <malloc.h>

namespace vorla::node {

namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
// clang before 17 deduces no aggregate's template arguments without this.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// One row per subcommand, in declaration order.
core::Task<> dispatch(Cli const& cli)
{
    // Named, not a braced temporary of the co_await: g++ 12 destroys those twice.
    auto const handlers = Overloaded {
        [&](command::Auth const&) { return cmd_auth(cli); },
        [&](command::Check const&) { return cmd_check(cli); },
        [&](command::Up const& up) { return up.detach ? spawn_detached_up(cli) : cmd_up(cli); },
        [&](command::Down const& down) { return cmd_down(cli, down.service); },
        [&](command::Ps const&) { return cmd_ps(cli); },
        [&](command::Ls const&) { return cmd_ls(cli); },
        [&](command::Diagnose const& diagnose) { return cmd_diagnose(cli, diagnose.json); },
        [&](command::Mcp const&) { return run_mcp_server(); },
        [&](command::Install const&) { return cmd_install(); },
        [&](command::Upgrade const& upgrade) { return cmd_upgrade(upgrade.version, upgrade.from, upgrade.force); },
        [&](command::Enable const&) { return cmd_enable(cli); },
        [&](command::Disable const&) { return cmd_disable(); },
        [&](command::Serve const&) { return cmd_serve(cli); },
        [&](command::Reconcile const&) { return cmd_reconcile(cli); },
        [&](command::Nodes const&) { return cmd_nodes(cli); },
        [&](command::NodeRm const& node_rm) { return cmd_node_rm(cli, node_rm.id); },
        [&](command::Services const&) { return cmd_services(cli); },
        [&](command::WgShow const&) { return cmd_wg_show(cli); },
        [&](command::GenToken const&) { return cmd_gen_token(); },
    };
    co_await std::visit(handlers, cli.command);
}

// Threads and malloc arenas sized to the command, before any thread starts.
// serve answers many nodes at once: a worker per hardware thread and the
// edge's blocking pool. Every other command does one thing at a time, on
// block_on's thread, with a couple of threads for the blocking calls it
// awaits (mcp has a read of its input waiting there while it writes).
void fit_runtime_to(Cli const& cli, core::Runtime& runtime)
{
    if (std::holds_alternative<command::Serve>(cli.command)) {
        runtime.run_on(std::max(1u, std::thread::hardware_concurrency()));
        return;
    }
    core::size_blocking_pool(2);
    // glibc would give each thread an arena of its own.
    ::mallopt(M_ARENA_MAX, 2);
}

void write_report(std::string const& report)
{
    std::fflush(stdout);
    std::fputs(fmt::format("Error: {}\n", report).c_str(), stderr);
    std::fflush(stderr);
}

}

core::Task<> run_cli(int argc, char** argv, core::Runtime& runtime)
{
    core::init_logging();
    Cli cli = cli_from_arg_matches(argc, argv);
    fit_runtime_to(cli, runtime);
    co_await dispatch(cli);
}

int run_main(int argc, char** argv)
{
    std::optional<core::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (std::exception const& failure) {
        std::fputs(fmt::format("Failed building the Runtime: {}\n", failure.what()).c_str(), stderr);
        return 101;
    }
    try {
        runtime->block_on([argc, argv, &runtime]() { return run_cli(argc, argv, *runtime); });
    } catch (core::Error const& error) {
        write_report(error.report());
        return 1;
    } catch (std::exception const& failure) {
        write_report(failure.what());
        return 1;
    } catch (...) {
        write_report("unknown failure");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

}
