#pragma once

// What the edge refuses in the names and fields a node sends: values that
// would reach an operator's terminal as escapes, or that the ingress file
// could not carry, so that every accepted service is also routed. Each rule
// gives the message of its 400, or nothing when the value passes.

#include <vorla-api/basic_auth.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vorla::edge {

std::optional<std::string> node_name_fault(std::string_view name);
std::optional<std::string> service_name_fault(std::string_view name);

// The prefix as normalised for the route.
std::optional<std::string> path_prefix_fault(std::optional<std::string> const& prefix);

// The users of a basic-auth block; a name is written as "user:hash".
std::optional<std::string> basic_auth_fault(std::optional<api::Auth> const& auth);

}
