#pragma once

// Fleets written straight into an edge's database while its server is
// stopped: what registering thousands of nodes over HTTP would leave, in
// seconds instead of hours.

#include <cstddef>
#include <filesystem>

namespace vorla::fleet {

// Adds `count` active nodes named fleet-<first>... with real key pairs and
// the next free addresses of 10.100.0.0/16 (hub 10.100.0.1), appending
// "<id> <token>" for each to nodes_file.
void seed_nodes(std::filesystem::path const& database, std::size_t first, std::size_t count,
    std::filesystem::path const& nodes_file);

// Marks every node dead, as a sweep after a long outage would.
void mark_all_dead(std::filesystem::path const& database);

}
