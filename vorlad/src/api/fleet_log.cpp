/*
 * Writes one info line for each change to the fleet's nodes and services. Removal goes to the
 * vorla logger, and every other event goes to vorlad::api.
 */
#include "vorlad/api/fleet_log.hpp"

#include "vorlad/api/api_error.hpp"

#include <vorla-core/log.hpp>

namespace vorla::edge {

namespace {

// Names and hosts come from the nodes: written quoted and escaped ({:?}),
// so that none can forge a line of its own.
spdlog::logger& api_log() { return core::logger("vorlad::api"); }

}

void log_node_registered(std::string_view name, std::string_view id, std::string_view tunnel_ip)
{
    // Ids and tunnel addresses are printed unquoted; only the node's name goes through {:?}.
    api_log().info("node {:?} ({}) registered at {}", name, id, tunnel_ip);
}

void log_node_reregistered(std::string_view name, std::string_view id, std::string_view tunnel_ip, bool was_dead)
{
    // was_dead adds "; active again" to the line; otherwise nothing is added.
    api_log().info("node {:?} ({}) re-registered at {}{}", name, id, tunnel_ip, was_dead ? "; active again" : "");
}

void log_node_reactivated(std::string_view name, std::string_view id)
{
    api_log().info("node {:?} ({}) heartbeat after timeout -> active; restoring routes", name, id);
}

void log_node_deregistered(std::string_view name, std::string_view id)
{
    api_log().info("node {:?} ({}) deregistered; its services withdrawn", name, id);
}

void log_node_removed(std::string_view name, std::string_view id)
{
    // Unlike the others, this line goes to the vorla logger, not vorlad::api.
    core::logger("vorla").info("node {:?} ({}) removed with node-rm; its services withdrawn", name, id);
}

void log_service_exposed(std::string_view node_name, std::string_view node_id, std::string_view service,
    std::string_view host, std::optional<std::string> const& prefix, std::uint16_t port)
{
    // The host and any prefix are logged together as the single label route_label gives, quoted as
    // one value.
    api_log().info("service {:?} of node {:?} ({}) exposed at {:?} -> port {}", service, node_name, node_id,
        route_label(host, prefix), port);
}

void log_service_withdrawn(
    std::string_view node_name, std::string_view node_id, std::string_view service, std::string_view host)
{
    api_log().info("service {:?} of node {:?} ({}) withdrawn from {:?}", service, node_name, node_id, host);
}

}
