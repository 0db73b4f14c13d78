/*
 * Answers a pre-registration check by collecting every problem with a node name and its proposed
 * services, without stopping at the first one. Each service is checked against the naming rules,
 * its port, the host and path-prefix rules, duplicate routes within the request, the edge's domain
 * policy, the edge's own host, and routes that other nodes already hold in the store. The work
 * reads the store, so handle_check runs it on the blocking pool once the enrollment token has
 * passed.
 */
#include "vorlad/api/api_check.hpp"

#include "vorlad/api/api_auth.hpp"
#include "vorlad/api/api_error.hpp"
#include "vorlad/config/config.hpp"
#include "vorlad/ingress/host_name.hpp"
#include <vorla-api/path_prefix.hpp>
#include <vorla-api/service_rules.hpp>
#include "vorlad/ingress/route_key.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/runtime.hpp>
#include <vorla-core/text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

namespace vorla::edge {

namespace {

// "  " counts as blank, just like "".
bool is_blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// Every problem is an Error and carries its service's name; node-level problems use "".
api::Problem problem(std::string const& service, std::string message)
{
    return api::Problem { api::Severity::Error, service, std::move(message) };
}

// The owner of a stored route, or nullopt when it is the asking node's own.
std::optional<std::string> other_owner(Store& store, std::string const& host,
    std::optional<std::string> const& prefix, std::string const& asking_node)
{
    // A route whose holder's node row is gone is reported with the owner "?".
    auto holder = store.service_by_route(host, prefix);
    if (!holder)
        return std::nullopt;
    auto node = store.node_by_id(holder->node_id);
    std::string owner = node ? node->name : "?";
    // Owners are compared by node name, so a node that checks its own routes again sees no
    // conflict.
    if (owner == asking_node)
        return std::nullopt;
    return owner;
}

}

std::string host_not_permitted(std::string_view host, std::vector<std::string> const& allowed)
{
    // Host "a.example" with allowed hosts x.org and y.org gives "host a.example is not permitted
    // by this edge (allowed: x.org, y.org)".
    return fmt::format("host {} is not permitted by this edge (allowed: {})", host, fmt::join(allowed, ", "));
}

namespace {

// Every problem of the proposed services, in the order found: the rules of
// registration and exposure (the same functions), then the routes.
api::CheckResp check_services(AppState const& state, api::CheckReq const& request)
{
    auto const& policy = state.config->domains;
    std::vector<api::Problem> problems;
    // A blank node name raises no problem here; only a non-blank name goes through the rules.
    if (auto fault = is_blank(request.node) ? std::nullopt : api::node_name_fault(request.node))
        problems.push_back(problem("", std::move(*fault)));
    // emplace keeps the first service for each route key, so a later duplicate is reported with
    // the name of the service that came first.
    std::map<std::string, std::string> first_user; // route key -> service name
    for (auto const& service : request.services) {
        if (is_blank(service.name))
            problems.push_back(problem(service.name, "service name is empty"));
        else if (auto fault = api::service_name_fault(service.name))
            problems.push_back(problem(service.name, std::move(*fault)));
        if (service.port == 0)
            problems.push_back(problem(service.name, "port must be non-zero"));
        if (is_blank(service.host)) {
            problems.push_back(problem(service.name, "host is empty"));
            // Without a host no route can be formed, so the route checks for this service are
            // skipped.
            continue;
        }
        if (auto fault = api::host_name_fault(service.host)) {
            problems.push_back(problem(service.name, std::move(*fault)));
            continue;
        }
        // All later route checks use the normalized prefix. A bad prefix is reported, but the
        // checks go on.
        auto prefix = api::normalize_prefix(service.path_prefix);
        if (auto fault = api::path_prefix_fault(prefix))
            problems.push_back(problem(service.name, std::move(*fault)));
        // The label is only text for messages; duplicates are detected through route_key.
        auto label = route_label(service.host, prefix);
        auto [entry, fresh] = first_user.emplace(route_key(service.host, prefix), service.name);
        if (!fresh) {
            problems.push_back(problem(service.name,
                fmt::format("route {} is also used by service '{}' in this file", label, entry->second)));
        }
        if (!policy.allows(service.host))
            problems.push_back(problem(service.name, host_not_permitted(service.host, policy.allowed)));
        // A service may not take the host name the edge itself answers on.
        if (is_edge_host(service.host, edge_host(*state.config)))
            problems.push_back(problem(service.name, edge_host_taken(service.host)));
        // Routes held by other nodes in the store are conflicts.
        if (auto owner = other_owner(*state.store, service.host, prefix, request.node)) {
            problems.push_back(
                problem(service.name, fmt::format("route {} is already in use by node '{}'", label, *owner)));
        }
    }
    bool ok = problems.empty();
    return api::CheckResp { ok, std::move(problems) };
}

}

core::Task<api::CheckResp> handle_check(AppState state, core::Headers headers, api::CheckReq request)
{
    // The token is checked on the calling task, before any store work is queued.
    check_enrollment_token(state, headers);
    // The route lookups read the store, so the check runs on the blocking pool.
    auto work = [state, request = std::move(request)] { return check_services(state, request); };
    co_return co_await core::spawn_blocking(std::move(work));
}

}
