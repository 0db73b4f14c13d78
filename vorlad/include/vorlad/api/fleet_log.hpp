#pragma once

// One INFO line for each change of the fleet, naming the node (and the
// service), so that an operator can follow it in the edge's log. No line
// ever carries a token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::edge {

void log_node_registered(std::string_view name, std::string_view id, std::string_view tunnel_ip);
void log_node_reregistered(std::string_view name, std::string_view id, std::string_view tunnel_ip, bool was_dead);
void log_node_reactivated(std::string_view name, std::string_view id);
void log_node_deregistered(std::string_view name, std::string_view id);
// Removed on the edge host with `node-rm`.
void log_node_removed(std::string_view name, std::string_view id);
void log_service_exposed(std::string_view node_name, std::string_view node_id, std::string_view service,
    std::string_view host, std::optional<std::string> const& prefix, std::uint16_t port);
void log_service_withdrawn(
    std::string_view node_name, std::string_view node_id, std::string_view service, std::string_view host);

}
