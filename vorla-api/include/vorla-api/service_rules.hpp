#pragma once

// What an edge refuses in the names and fields of a node and its services:
// values that would reach an operator's terminal as escapes, that the
// ingress file could not carry, that no public DNS name or certificate can
// have, or that bcrypt would not keep whole. The edge's exposure and its
// pre-flight check call these, and so does the node for what the check
// request does not carry (the basic-auth users), so that what `check`
// passes is also accepted. Each rule gives the message of its refusal, or
// nothing when the value passes.

#include "vorla-api/basic_auth.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::api {

// Names longer than this, in characters, are refused.
inline constexpr std::size_t longest_name = 64;

// More users than this on one route are refused, so that no single request
// can buy minutes of CPU.
inline constexpr std::size_t max_basic_users = 32;

// bcrypt reads no more of a password than this, in bytes.
inline constexpr std::size_t longest_password = 72;

// No double quote, backslash or control character: the value cannot end
// the double quotes it is written between in the ingress file, or escape
// out of them.
bool fits_in_quotes(std::string_view text);

// fits_in_quotes and no backquote: hosts and prefixes also sit between
// backquotes inside a Traefik rule.
bool fits_in_rule(std::string_view text);

// A name that is not blank (the callers test that first): no control
// character (bidirectional ones included), no white space at either end, at
// most longest_name characters.
std::optional<std::string> node_name_fault(std::string_view name);
std::optional<std::string> service_name_fault(std::string_view name);

// Why host is no public DNS name, as a message naming it and the rule it
// breaks: labels of letters, digits and hyphens, 1 to 63 characters each,
// neither beginning nor ending with a hyphen, at least two of them, the last
// not all digits (an address), 253 characters at most. One trailing dot and
// letter case are free.
std::optional<std::string> host_name_fault(std::string_view host);

// The prefix as normalised for the route.
std::optional<std::string> path_prefix_fault(std::optional<std::string> const& prefix);

// The users of a basic-auth block, passwords in the clear: at most
// max_basic_users of them; each name not empty, given once, without a colon
// (a name is written as "user:hash") or what fits_in_quotes refuses; each
// password not empty, without a NUL byte and at most longest_password bytes,
// so that bcrypt takes it whole.
std::optional<std::string> basic_auth_fault(std::optional<Auth> const& auth);

}
