/*
 * Checks node and service names, path prefixes and basic-auth user names. Each check returns a
 * message describing the fault, or nullopt when the value is acceptable.
 */
#include "vorlad/api/name_rules.hpp"

#include "vorlad/ingress/ingress_text.hpp"

#include <vorla-core/text.hpp>

#include <fmt/format.h>

namespace vorla::edge {

std::optional<std::string> node_name_fault(std::string_view name)
{
    if (core::has_control_character(name))
        return "node name must not hold control characters";
    return std::nullopt;
}

std::optional<std::string> service_name_fault(std::string_view name)
{
    if (core::has_control_character(name))
        return "service name must not hold control characters";
    return std::nullopt;
}

std::optional<std::string> path_prefix_fault(std::optional<std::string> const& prefix)
{
    // An absent prefix always passes; a present one must pass fits_in_rule.
    if (!prefix || fits_in_rule(*prefix))
        return std::nullopt;
    return fmt::format("path prefix {} must not hold a backquote, double quote, backslash or control character",
        core::escape_control(*prefix));
}

std::optional<std::string> basic_auth_fault(std::optional<api::Auth> const& auth)
{
    // No auth, or auth with no users, passes.
    if (!auth)
        return std::nullopt;
    for (auto const& user : auth->basic) {
        // Besides what fits_in_quotes refuses, a colon is refused because basic auth separates
        // user from password with one. The first bad user ends the check.
        if (!fits_in_quotes(user.user) || user.user.find(':') != std::string::npos) {
            return fmt::format("basic-auth user {} must not hold a colon, double quote, backslash or control character",
                core::escape_control(user.user));
        }
    }
    return std::nullopt;
}

}
