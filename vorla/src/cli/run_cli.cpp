#include "vorla/cli/run_cli.hpp"

#include "vorla/cli/cli.hpp"
#include "vorla/cli/command_table.hpp"
#include "vorla/cli/exit_status.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_output.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <type_traits>
#include <variant>

#include <malloc.h>

namespace vorla::node {

namespace {

core::Task<> dispatch(Cli const& cli)
{
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto task = std::visit(
        [&](auto const& command) {
            using Command = std::remove_cvref_t<decltype(command)>;
            return std::get<CommandRow<Command>>(command_table()).run(cli, command);
        },
        cli.command);
    co_await std::move(task);
}

// Threads and malloc arenas sized to the command, before any thread starts.
// serve answers many nodes at once: its connections spread over an I/O loop
// per hardware thread, each loop with a thread of its own, the rest (accepts,
// the sweep, the start-up) on block_on's thread, and the edge's blocking pool. Every other command does one thing at a time, on
// block_on's thread, with a couple of threads for the blocking calls it
// awaits (mcp has a read of its input waiting there while it writes).
void fit_runtime_to(Cli const& cli, core::Runtime& runtime)
{
    if (std::holds_alternative<command::Serve>(cli.command)) {
        core::start_io_loops(runtime.context(), std::max(1u, std::thread::hardware_concurrency()));
        return;
    }
    core::size_blocking_pool(2);
    // glibc would give each thread an arena of its own.
    ::mallopt(M_ARENA_MAX, 2);
}

// The report keeps its own lines; any character of the table that a message
// still holds (from an edge, a file, an argument) is shown escaped.
void write_report(std::string const& report)
{
    std::fflush(stdout);
    std::fputs(fmt::format("Error: {}\n", core::escape_control(report, core::LineFeeds::Kept)).c_str(), stderr);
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
    } catch (core::StdoutClosed const&) {
        return core::STDOUT_CLOSED_STATUS;
    } catch (ErrorWithStatus const& error) {
        write_report(error.report());
        return error.status();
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
