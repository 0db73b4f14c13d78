/*
 * Implements the refusal rules declared in the header. Each check returns a message for the first
 * fault it finds, or nullopt. Any user-given text a message quotes is passed through
 * escape_control first, so the message cannot carry terminal escapes itself. fits_in_quotes is the
 * base test that fits_in_rule, user_fault and path_prefix_fault build on. Names are measured in
 * decoded characters, while hosts and passwords are measured in bytes.
 */
#include "vorla-api/service_rules.hpp"

#include <vorla-core/text.hpp>
#include <vorla-core/utf8.hpp>

#include <fmt/format.h>

#include <set>

namespace vorla::api {

namespace {

constexpr std::size_t LONGEST_HOST = 253;
constexpr std::size_t LONGEST_LABEL = 63;

// Characters as a terminal counts them; a byte that does not decode counts
// as one.
std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    while (!text.empty()) {
        // A byte that does not decode is skipped alone, so the loop always advances. "é" counts as
        // 1 character, and a stray 0xFF byte also counts as 1.
        auto decoded = core::decode_utf8(text);
        text.remove_prefix(decoded ? decoded->length : 1);
        ++count;
    }
    return count;
}

std::optional<std::string> name_fault(std::string_view what, std::string_view name)
{
    if (core::has_control_character(name))
        return fmt::format("{} name must not hold control or bidirectional formatting characters", what);
    // Trimming shortens the view only when white space sits at an end, so a change in size means
    // the name had some.
    if (core::trim_white_space(name).size() != name.size())
        return fmt::format("{} name must not begin or end with white space", what);
    // The limit is in characters, not bytes: 64 two-byte characters, 128 bytes, still pass.
    if (auto length = character_count(name); length > longest_name)
        return fmt::format("{} name must be at most {} characters (it has {})", what, longest_name, length);
    return std::nullopt;
}

bool is_name_character(char c)
{
    // ASCII only, so a host holding a non-ASCII letter is refused here.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string host_fault(std::string_view host, std::string_view rule)
{
    return fmt::format("host {} is not a DNS name: {}", core::escape_control(host), rule);
}

std::optional<std::string> user_fault(BasicUser const& user)
{
    // The name is escaped once, up front, for use in every message below.
    auto const name = core::escape_control(user.user);
    if (user.user.empty())
        return "basic-auth user name is empty";
    if (!fits_in_quotes(user.user) || user.user.find(':') != std::string::npos)
        return fmt::format(
            "basic-auth user {} must not hold a colon, double quote, backslash or control character", name);
    if (user.password.empty())
        return fmt::format("basic-auth password of user {} is empty", name);
    // bcrypt reads a password up to its first NUL and its first 72 bytes:
    // anything past either would match whatever it is.
    if (user.password.find('\0') != std::string::npos)
        return fmt::format("basic-auth password of user {} holds a NUL byte, where bcrypt would cut it", name);
    if (user.password.size() > longest_password)
        return fmt::format("basic-auth password of user {} is {} bytes long; bcrypt uses only the first {}", name,
            user.password.size(), longest_password);
    return std::nullopt;
}

}

bool fits_in_quotes(std::string_view text)
{
    // Two finds, each one memchr, rather than find_first_of's test of the pair per byte.
    return text.find('"') == std::string_view::npos && text.find('\\') == std::string_view::npos
        && !core::has_control_character(text);
}

bool fits_in_rule(std::string_view text) { return text.find('`') == std::string_view::npos && fits_in_quotes(text); }

std::optional<std::string> node_name_fault(std::string_view name) { return name_fault("node", name); }

std::optional<std::string> service_name_fault(std::string_view name) { return name_fault("service", name); }

std::optional<std::string> host_name_fault(std::string_view host)
{
    auto name = host;
    if (name.ends_with('.'))
        name.remove_suffix(1);
    for (char c : name) {
        if (!is_name_character(c))
            return host_fault(host, "it may hold only letters, digits, hyphens and dots");
    }
    // The length is taken after one trailing dot is removed, so 253 characters plus that dot pass.
    if (name.size() > LONGEST_HOST)
        return host_fault(host, "it is longer than 253 characters");
    std::size_t labels = 0;
    std::string_view last;
    // Walks the labels between dots. A leading dot, two dots together, or a second trailing dot
    // gives an empty label and is refused; "app.example.com.." is one example.
    for (std::size_t start = 0;;) {
        auto end = name.find('.', start);
        auto label = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (label.empty() || label.size() > LONGEST_LABEL)
            return host_fault(host, "each label between dots must be 1 to 63 characters");
        if (label.front() == '-' || label.back() == '-')
            return host_fault(host, "a label must not begin or end with a hyphen");
        ++labels;
        last = label;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // Neither can get a public record or a certificate.
    if (labels < 2)
        return host_fault(host, "it needs a domain, as in app.example.com");
    if (last.find_first_not_of("0123456789") == std::string_view::npos)
        return host_fault(host, "its last label is all digits, as in an address");
    return std::nullopt;
}

std::optional<std::string> path_prefix_fault(std::optional<std::string> const& prefix)
{
    // The prefix is tested as given, not normalised. An absent prefix passes.
    if (!prefix || fits_in_rule(*prefix))
        return std::nullopt;
    return fmt::format("path prefix {} must not hold a backquote, double quote, backslash or control character",
        core::escape_control(*prefix));
}

std::optional<std::string> basic_auth_fault(std::optional<Auth> const& auth)
{
    if (!auth)
        return std::nullopt;
    // The count is checked before any user is examined, so an overlong list is refused without
    // checking its passwords.
    if (auth->basic.size() > max_basic_users)
        return fmt::format("too many basic-auth users: {} (at most {} per route)", auth->basic.size(), max_basic_users);
    // The set holds views into auth's own strings, which stay valid for this call. A user is
    // checked for faults before the duplicate test, so an empty name is reported as empty, not as
    // listed twice.
    std::set<std::string_view> seen;
    for (auto const& user : auth->basic) {
        if (auto fault = user_fault(user))
            return fault;
        // Two lines for one name: which password holds would be Traefik's choice.
        if (!seen.insert(user.user).second)
            return fmt::format("basic-auth user {} is listed twice", core::escape_control(user.user));
    }
    return std::nullopt;
}

}
