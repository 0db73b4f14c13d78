#include "vorlad/ingress/host_name.hpp"

#include "vorlad/config/config.hpp"

#include <vorla-core/text.hpp>

#include <fmt/format.h>

namespace vorla::edge {

namespace {

constexpr std::size_t LONGEST_NAME = 253;
constexpr std::size_t LONGEST_LABEL = 63;

std::string_view without_trailing_dots(std::string_view host)
{
    while (host.ends_with('.'))
        host.remove_suffix(1);
    return host;
}

bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string fault(std::string_view host, std::string_view rule)
{
    return fmt::format("host {} is not a DNS name: {}", core::escape_control(host), rule);
}

}

std::string host_key(std::string_view host)
{
    std::string key;
    for (char c : without_trailing_dots(host))
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
}

std::optional<std::string> host_name_fault(std::string_view host)
{
    auto name = without_trailing_dots(host);
    for (char c : name) {
        if (!is_name_character(c))
            return fault(host, "it may hold only letters, digits, hyphens and dots");
    }
    if (name.size() > LONGEST_NAME)
        return fault(host, "it is longer than 253 characters");
    std::size_t start = 0;
    for (;;) {
        auto end = name.find('.', start);
        auto label = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (label.empty() || label.size() > LONGEST_LABEL)
            return fault(host, "each label between dots must be 1 to 63 characters");
        if (label.front() == '-' || label.back() == '-')
            return fault(host, "a label must not begin or end with a hyphen");
        if (end == std::string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
}

std::string_view edge_host(VorladConfig const& config)
{
    return config.dns ? std::string_view(config.dns->control_plane_host) : std::string_view();
}

bool is_edge_host(std::string_view host, std::string_view edge_host)
{
    return !edge_host.empty() && host_key(host) == host_key(edge_host);
}

std::string edge_host_taken(std::string_view host)
{
    return fmt::format("host {} belongs to the edge itself", host);
}

}
