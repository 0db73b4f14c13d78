/*
 * Builds the request for the edge's config check from a node file, adds problems found locally,
 * and prints the services and the merged report. build_check_request sends each service's name,
 * host, normalized path prefix and port under node_name; local_problems applies the node name and
 * basic auth rules; add_problems merges those into the edge's answer, skipping repeats and
 * clearing ok on any error. Names, targets and messages are escaped before printing.
 */
#include "vorla/agent/check_report.hpp"

#include "vorla/agent/node_context.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-api/path_prefix.hpp>
#include <vorla-api/service_rules.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace vorla::node {

namespace {

// Both marks are seven characters wide, so the messages line up.
std::string_view severity_mark(api::Severity severity)
{
    switch (severity) {
    case api::Severity::Error:
        return "✗ error";
    case api::Severity::Warning:
        return "! warn ";
    }
    // Reached only by a value outside the listed severities.
    std::abort();
}

std::string problem_line(api::Problem const& problem)
{
    if (problem.service.empty())
        return fmt::format("  {}  {}\n", severity_mark(problem.severity), escape_control(problem.message));
    return fmt::format("  {}  [{}] {}\n", severity_mark(problem.severity), escape_control(problem.service),
        escape_control(problem.message));
}

std::string service_line(std::string const& name, ServiceSpec const& service)
{
    // A prefix that does not normalize shows the host alone.
    auto target = service.host + api::normalize_prefix(service.path_prefix).value_or("");
    std::string auth_note;
    if (service.auth && !service.auth->basic.empty())
        auth_note = fmt::format("  [basic auth: {} user(s)]", service.auth->basic.size());
    // Names are padded to 14 columns so the targets line up.
    return fmt::format("  {} {} → :{}{}\n", pad_right(escape_control(name), 14), escape_control(target), service.port,
        auth_note);
}

}

api::CheckReq build_check_request(VorlaFile const& node_file)
{
    api::CheckReq request { node_name(node_file), {} };
    for (auto const& [name, service] : node_file.services)
        request.services.push_back({ name, service.host, api::normalize_prefix(service.path_prefix), service.port });
    return request;
}

std::vector<api::Problem> local_problems(VorlaFile const& node_file)
{
    std::vector<api::Problem> problems;
    // The check asks under the name the edge keeps for this node, which may
    // not be the one `up` registers: the edge's rule for that one is applied
    // here too.
    if (auto fault = api::node_name_fault(node_name(node_file)))
        problems.push_back({ api::Severity::Error, "", std::move(*fault) });
    for (auto const& [name, service] : node_file.services) {
        if (auto fault = api::basic_auth_fault(service.auth))
            problems.push_back({ api::Severity::Error, name, std::move(*fault) });
    }
    return problems;
}

void add_problems(api::CheckResp& report, std::vector<api::Problem> problems)
{
    for (auto& problem : problems) {
        // ok is cleared even when the same error is already in the report.
        if (problem.severity == api::Severity::Error)
            report.ok = false;
        // The edge may have found the same one.
        if (std::find(report.problems.begin(), report.problems.end(), problem) == report.problems.end())
            report.problems.push_back(std::move(problem));
    }
}

void print_local_services(VorlaFile const& node_file)
{
    if (node_file.services.empty())
        return;
    std::string text = "services:\n";
    for (auto const& [name, service] : node_file.services)
        text += service_line(name, service);
    write_stdout(text + "\n");
}

void print_check_report(api::CheckResp const& report)
{
    if (report.problems.empty()) {
        write_stdout("✓ config looks good — no problems found\n");
        return;
    }
    std::string text;
    for (auto const& problem : report.problems)
        text += problem_line(problem);
    // Counts errors only; warnings are not in the number shown.
    auto const errors = std::count_if(report.problems.begin(), report.problems.end(),
        [](api::Problem const& problem) { return problem.severity == api::Severity::Error; });
    // Trusts report.ok, which the edge sets and add_problems can only clear.
    if (report.ok)
        text += "\n✓ ok — warnings only\n";
    else
        text += fmt::format("\n✗ {} problem(s) — fix these before `vorla up`\n", errors);
    write_stdout(text);
}

}
