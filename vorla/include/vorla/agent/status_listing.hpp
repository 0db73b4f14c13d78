#pragma once

#include <vorla-api/api_records.hpp>

#include <cstdint>
#include <string>
#include <vector>

// What `ps` and `ls` print of the edge's node listing.
namespace vorla::node {

// One line per service, four blanks in, or "    (no services)".
void print_node_services(std::vector<api::ServiceView> const& services);

// The age of a Unix time against the wall clock: "{}s ago" below 90
// seconds (a future time reads "0s ago"), "{}m ago" below 5400, else "{}h ago".
std::string format_ago(std::int64_t unix_seconds);

// The same text for an age already worked out, in seconds.
std::string format_age(std::int64_t seconds);

}
