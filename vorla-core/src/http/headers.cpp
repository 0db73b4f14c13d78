/*
 * Checks Host values against the URI host grammar and compares header names without regard to
 * ASCII case. Headers keeps its fields as name and value pairs in arrival order, and duplicates
 * are allowed. add appends; set drops every field of that name and appends one; get returns the
 * first match and get_all every match.
 */
#include "vorla-core/http/headers.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>

namespace vorla::core {

namespace {

// Only ASCII letters change, whatever the locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved characters and sub-delimiters, but the comma, which would stand
// between the members of a list.
bool is_name_character(char c)
{
    return is_alpha_digit(c) || std::string_view("-._~!$&'()*+;=").find(c) != std::string_view::npos;
}

// reg-name: *( unreserved / pct-encoded / sub-delims ).
bool is_registered_name(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both hex digits must lie inside the text: "a%4" fails, and "a%41" passes with i
            // moving past the pair.
            if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))
                return false;
            i += 2;
        } else if (!is_name_character(text[i])) {
            return false;
        }
    }
    return true;
}

// IPv6address or IPvFuture, the text between the brackets.
bool is_ip_literal(std::string_view text)
{
    // IPvFuture is 'v', hex digits, '.', then text: "v1.x" gives version "1" and rest "x".
    if (text.size() > 1 && (text[0] == 'v' || text[0] == 'V')) {
        auto dot = text.find('.');
        if (dot == std::string_view::npos)
            return false;
        auto version = text.substr(1, dot - 1);
        auto rest = text.substr(dot + 1);
        return !version.empty() && std::all_of(version.begin(), version.end(), is_hex_digit) && !rest.empty()
            && std::all_of(rest.begin(), rest.end(), [](char c) { return c == ':' || is_name_character(c); });
    }
    // No zone identifier: a URI's IPv6address has none.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; }))
        return false;
    boost::system::error_code failure;
    // The characters were prefiltered, so only the syntax is left for Boost to judge: "::1" passes
    // and "1:::2" fails.
    boost::asio::ip::make_address_v6(std::string(text), failure);
    return !failure;
}

}

// Checks host [":" port]. The port may be empty and is never range-checked, so "example.com:"
// passes. "[::1]:8080" yields literal "::1" and port "8080". Without brackets the first colon
// splits the value, so in "a:b:c" the port "b:c" fails. A reg-name may be empty, so ":80" passes.
bool is_valid_host(std::string_view value)
{
    std::string_view port;
    if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close == std::string_view::npos || !is_ip_literal(value.substr(1, close - 1)))
            return false;
        auto rest = value.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        auto colon = value.find(':');
        if (colon != std::string_view::npos)
            port = value.substr(colon + 1);
        if (!is_registered_name(value.substr(0, colon)))
            return false;
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool header_name_equals(std::string_view left, std::string_view right)
{
    // Sizes are compared first, so std::equal never reads past right.
    return left.size() == right.size()
        && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

Headers::Headers(std::initializer_list<Field> fields)
    : m_fields(fields)
{
}

void Headers::add(std::string name, std::string value)
{
    m_fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value)
{
    // The new field goes to the end, not to where the old one stood.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name)
{
    std::erase_if(m_fields, [&](Field const& field) { return header_name_equals(field.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const
{
    for (auto const& [field_name, value] : m_fields) {
        if (header_name_equals(field_name, name))
            return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (auto const& [field_name, value] : m_fields) {
        if (header_name_equals(field_name, name))
            values.push_back(value);
    }
    return values;
}

}
