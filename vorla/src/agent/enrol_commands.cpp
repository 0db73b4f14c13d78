// `vorla auth` and `vorla check`: enrolling with an edge and the dry run of `up`.
#include "vorla/agent/api_client.hpp"
#include "vorla/agent/check_report.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/cli/given_value.hpp"
#include "vorla/agent/credentials.hpp"
#include "vorla/agent/node_context.hpp"
#include "vorla/agent/own_node.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace vorla::node {

namespace {

// `auth` consults the node file before the saved credentials: the file at
// hand is what the operator means to enrol with.
std::string auth_edge_url(Cli const& cli, std::optional<VorlaFile> const& node_file, SavedCredentials const& saved)
{
    if (auto url = given_value("--server", cli.server.value_or("")))
        return *url;
    if (auto url = given_value(fmt::format("server in {}", cli.file), node_file ? node_file->server : ""))
        return *url;
    if (auto url = given_value(fmt::format("server in {}", saved.path), saved.profile.server))
        return *url;
    if (auto url = read_server_file())
        return *url;
    throw missing_value("--server <url> is required (or set `server:` in vorla.yml)", saved);
}

[[noreturn]] void exit_with_failure()
{
    std::fflush(stdout);
    std::fflush(stderr);
    // The runtime's workers are still running; static destructors must not.
    std::_Exit(1);
}

}

core::Task<> cmd_auth(Cli const& cli)
{
    auto const node_file = load_node_file_if_present(cli.file);
    auto const url = auth_edge_url(cli, node_file, load_saved_credentials());
    auto const token = given_value("--token", cli.token.value_or(""), Shown::Nothing);
    if (!token)
        throw core::Error("--token <token> is required");

    ApiClient client(url);
    try {
        co_await client.list_nodes(*token);
    } catch (core::Error& error) {
        throw std::move(error).context(fmt::format("verify token against {}", core::escape_control(url)));
    }

    auto const path = Credentials { Profile { url, *token } }.save();
    write_stdout(fmt::format("✓ authenticated to {}\n  credentials saved to {}\n", core::escape_control(url),
        core::escape_control(path.string())));
}

core::Task<> cmd_check(Cli const& cli)
{
    auto const node_file = load_node_file(cli.file);
    print_local_services(node_file);
    auto const target = resolve_edge(cli, &node_file);

    // Built first: a name that cannot be taken is refused before any request.
    auto request = build_check_request(node_file);
    ApiClient client(target.url);
    // The routes of this node's own row are its own, under whatever name the
    // edge keeps for it.
    auto const own = co_await find_own_node(client, target, cli, node_file);
    if (own)
        request.node = own->name;
    api::CheckResp report;
    try {
        report = co_await client.check(target.token, std::move(request));
    } catch (core::Error& error) {
        throw std::move(error).context("check with edge");
    }
    add_problems(report, local_problems(node_file));
    if (own) {
        for (auto& orphan : orphan_services(*own, node_file, cli.file))
            report.problems.push_back(
                api::Problem { api::Severity::Warning, std::move(orphan.name), std::move(orphan.message) });
    }
    print_check_report(report);
    if (!report.ok)
        exit_with_failure();
}

}
