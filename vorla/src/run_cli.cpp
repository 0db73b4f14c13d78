#include "vorla/run_cli.hpp"

#include "vorla/cli.hpp"
#include "vorla/command_table.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>
#include <vorla-core/text_output.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <type_traits>
#include <variant>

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

void write_report(std::string const& report)
{
    std::fflush(stdout);
    std::fputs(fmt::format("Error: {}\n", report).c_str(), stderr);
    std::fflush(stderr);
}

}

core::Task<> run_cli(int argc, char** argv)
{
    core::init_logging();
    Cli cli = cli_from_arg_matches(argc, argv);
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
        runtime->block_on([argc, argv]() { return run_cli(argc, argv); });
    } catch (core::StdoutClosed const&) {
        return core::STDOUT_CLOSED_STATUS;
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
