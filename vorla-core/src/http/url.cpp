/*
 * Turns a URL string into a RequestUrl the client can send. It strips blanks, checks the scheme
 * and escapes the path and query itself, then rebuilds the string and hands it to Boost.URL for
 * the grammar. From the parsed host and port it builds the target, the Host header and the text.
 * Every refusal becomes an Error with the "builder error" context, and authority_error picks a
 * reason users know when the grammar rejects the authority. resolve_redirect resolves a relative
 * location against the base's text and parses the result again; crosses_network_in_clear reuses
 * the parser to spot plain http to a host other than loopback.
 */
#include "url.hpp"

#include "vorla-core/error.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

namespace vorla::core {

namespace {

bool is_c0_or_space(char c)
{
    // Covers every byte from 0x00 through space; the cast keeps bytes of 0x80 and above, which are
    // negative as char, out of that range.
    return static_cast<unsigned char>(c) <= 0x20;
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lowered(std::string_view text)
{
    // Only ASCII letters change, so bytes of other encodings pass through untouched.
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

void append_escaped(std::string& out, char c)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    auto byte = static_cast<unsigned char>(c);
    // Writes one byte as %XX in upper-case hex, the high nibble first, so a space (0x20) becomes
    // "%20".
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// Leading and trailing blanks and controls go, tabs and line breaks anywhere.
std::string strip(std::string_view text)
{
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string result;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            result += c;
    }
    return result;
}

// The length of "scheme:" at the start of text, or 0 when there is none.
std::size_t scheme_length(std::string_view text)
{
    if (text.empty() || !is_alpha(text.front()))
        return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':')
            return i + 1;
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

// Percent-encodes what a path or query cannot hold as it stands; a "%" that
// starts no escape becomes "%25".
std::string escape_rest(std::string_view rest)
{
    static constexpr std::string_view unsafe = "\"<>`{}|^\\";
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        auto byte = static_cast<unsigned char>(c);
        if (c == '#')
            break; // the fragment is never sent
        if (byte <= 0x20 || byte >= 0x7F || unsafe.find(c) != std::string_view::npos)
            append_escaped(out, c);
        else if (c == '%' && !(i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])))
            out += "%25";
        else
            out += c;
    }
    return out;
}

std::string form_encode(std::string_view text)
{
    // Encodes a query name or value as an HTML form does: letters, digits and * - . _ stay, a
    // space becomes '+' and every other byte becomes %XX, so "a b&c" gives "a+b%26c".
    std::string out;
    for (char c : text) {
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            append_escaped(out, c);
    }
    return out;
}

[[noreturn]] void builder_error(std::string reason)
{
    throw Error(std::move(reason)).context("builder error");
}

// Why an authority that the URL grammar refused is wrong, in the words users know.
[[noreturn]] void authority_error(std::string_view authority)
{
    // Only what follows the last '@' is host and port; userinfo before it is skipped.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    auto host = authority;
    std::string_view port;
    // A bracketed host keeps its brackets and its port is whatever follows ']'; without brackets,
    // the first ':' starts the port.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            builder_error("invalid IPv6 address");
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty())
        builder_error("empty host");
    if (!port.empty() && port != ":" && !std::all_of(port.begin() + 1, port.end(), is_digit))
        builder_error("invalid port number");
    // When both host and port pass the checks above, the host must hold a bad character, as in
    // "exa mple.com:80".
    builder_error("invalid domain character");
}

void check_port(std::string_view authority)
{
    // Refuses a port that is not all digits, longer than five digits or above 65535. The length
    // test comes first, so stoul never sees more than five digits. The last ':' counts only when
    // it follows the last ']', so the colons inside "[::1]" are not taken for a port; an empty
    // port, as in "h:", passes.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    auto close = authority.rfind(']');
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close))
        return;
    auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit) || port.size() > 5
        || (!port.empty() && std::stoul(std::string(port)) > 65535))
        builder_error("invalid port number");
}

}

RequestUrl parse_request_url(std::string_view input, std::vector<std::pair<std::string, std::string>> const& query)
{
    auto text = strip(input);
    auto scheme_end = scheme_length(text);
    if (scheme_end == 0)
        builder_error("relative URL without a base");
    auto scheme = lowered(std::string_view(text).substr(0, scheme_end - 1));
    std::string_view rest = std::string_view(text).substr(scheme_end);
    // Only http and https are accepted; any other scheme is refused with the whole text in the
    // context.
    bool const special = scheme == "http" || scheme == "https";
    if (!special)
        throw Error("URL scheme is not allowed").context(fmt::format("builder error for url ({})", text));

    // Browsers read "http:host", "http:/host" and "http:\\host" as "http://host".
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    // The authority ends at the first '/', '\', '?' or '#'; what follows is escaped, and any
    // fragment is dropped there.
    auto authority_end = rest.find_first_of("/\\?#");
    auto authority = rest.substr(0, authority_end);
    std::string path_and_query = authority_end == std::string_view::npos ? "" : escape_rest(rest.substr(authority_end));
    if (!path_and_query.empty() && path_and_query.front() == '\\')
        path_and_query.front() = '/';
    if (path_and_query.empty() || path_and_query.front() == '?')
        path_and_query.insert(path_and_query.begin(), '/');

    // The URL grammar reads a port with letters in it as no port at all.
    check_port(authority);
    // The string is rebuilt from the lowered scheme and the escaped path, so the grammar sees
    // exactly what will be sent.
    auto const whole = scheme + "://" + std::string(authority) + path_and_query;
    auto parsed = boost::urls::parse_uri(whole);
    if (!parsed)
        authority_error(authority);
    boost::urls::url url(*parsed);

    RequestUrl result;
    result.scheme = scheme == "https" ? Scheme::Https : Scheme::Http;
    std::uint16_t const default_port = result.scheme == Scheme::Https ? 443 : 80;
    result.port = default_port;
    if (url.has_port() && !url.port().empty()) {
        auto port_text = url.port();
        unsigned value = 0;
        auto [end, failure] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (failure != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
            builder_error("invalid port number");
        result.port = static_cast<std::uint16_t>(value);
    }

    std::string host_text;
    switch (url.host_type()) {
    case boost::urls::host_type::name: {
        // Names are lowered. The encoded form keeps any percent escapes, and the check below
        // refuses their '%' along with every character other than letters, digits, '-', '.' and
        // '_'.
        result.host = lowered(url.encoded_host());
        if (result.host.empty())
            builder_error("empty host");
        bool const plain = std::all_of(result.host.begin(), result.host.end(),
            [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; });
        if (!plain)
            builder_error("invalid domain character");
        result.host_is_ip = false;
        host_text = result.host;
        break;
    }
    case boost::urls::host_type::ipv4:
        result.host = url.host_address();
        result.host_is_ip = true;
        host_text = result.host;
        break;
    // An IPv6 host is stored without brackets for connecting, and bracketed for the Host header
    // and the text.
    case boost::urls::host_type::ipv6:
        result.host = url.host_address();
        result.host_is_ip = true;
        host_text = "[" + result.host + "]";
        break;
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none:
        builder_error("invalid IPv6 address");
    }

    std::string target = path_and_query;
    // Pairs are joined to an existing query with '&' unless that query is empty: "/p" and "/p?"
    // give "/p?a=b", while "/p?x=1" gives "/p?x=1&a=b".
    if (!query.empty()) {
        auto question = target.find('?');
        if (question == std::string::npos)
            target += '?';
        else if (question + 1 != target.size())
            target += '&';
        for (std::size_t i = 0; i < query.size(); ++i) {
            if (i > 0)
                target += '&';
            target += form_encode(query[i].first) + "=" + form_encode(query[i].second);
        }
    }
    result.target = std::move(target);
    // The port is named only when it differs from the scheme's default: https on 443 gives "h", on
    // 8443 "h:8443", and an IPv6 host on 8080 "[::1]:8080".
    result.host_header = result.port == default_port ? host_text : fmt::format("{}:{}", host_text, result.port);
    result.text = fmt::format("{}://{}{}", scheme, result.host_header, result.target);
    return result;
}

RequestUrl resolve_redirect(RequestUrl const& base, std::string_view location)
{
    auto text = strip(location);
    // A location with a scheme of its own is parsed on its own; anything else is escaped and
    // resolved against base.
    if (scheme_length(text) != 0)
        return parse_request_url(text);
    auto const escaped = escape_rest(text);
    auto reference = boost::urls::parse_uri_reference(escaped);
    if (!reference)
        throw Error::format("invalid redirect location `{}`", location);
    // base.text is turned back into a URL and the reference is resolved into it; parsing the
    // result again makes it meet every rule of parse_request_url.
    boost::urls::url resolved(*boost::urls::parse_uri(base.text));
    if (!resolved.resolve(*reference))
        throw Error::format("invalid redirect location `{}`", location);
    return parse_request_url(std::string(resolved.buffer()));
}

bool crosses_network_in_clear(std::string_view url)
{
    // Whether a URL sends plain http to a host other than loopback: an unparsable URL and https
    // both give false, and "localhost" with or without its final dot counts as local.
    RequestUrl parsed;
    try {
        parsed = parse_request_url(url);
    } catch (Error const&) {
        return false;
    }
    if (parsed.scheme != Scheme::Http)
        return false;
    if (!parsed.host_is_ip)
        return parsed.host != "localhost" && parsed.host != "localhost.";
    boost::system::error_code failure;
    // An IP literal counts as local only when it is a loopback address; one that fails to parse
    // counts as crossing.
    auto address = boost::asio::ip::make_address(parsed.host, failure);
    return failure || !address.is_loopback();
}

}
