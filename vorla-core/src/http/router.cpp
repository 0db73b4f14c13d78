/*
 * Matches requests to routes by path segments and method, runs the checks a request head must
 * pass, decodes JSON bodies for routes that take them, and calls the handler. Routes are tried in
 * the order they were added. check_head can run before the body is read; dispatch repeats the
 * match and, when the head was not checked, the head refusals too. Body-buffering failures, JSON
 * errors and exceptions escaping a handler each become a status response.
 */
#include "vorla-core/http/router.hpp"

#include "vorla-core/json_error.hpp"
#include "vorla-core/log.hpp"
#include "vorla-core/text.hpp"

#include <fmt/format.h>

namespace vorla::core {

namespace {

// Keeps empty segments: "/a//b/" gives "a", "", "b", "", and "/" gives one empty segment, so among
// patterns only "/" matches it.
std::vector<std::string> split_path(std::string_view path)
{
    std::vector<std::string> segments;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return segments;
        path.remove_prefix(slash + 1);
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is, as browsers do.
std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size makes sure both hex digits exist: "%2F" becomes "/", while a trailing "%2"
        // or "%zz" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

bool is_json_content_type(std::optional<std::string_view> content_type)
{
    if (!content_type)
        return false;
    // Parameters after ';' are dropped. The subtype must be "json" or end in "+json" with
    // something before it, so "application/problem+json" passes but a bare "application/+json"
    // does not.
    auto media = content_type->substr(0, content_type->find(';'));
    media = trim_white_space(media);
    auto slash = media.find('/');
    if (slash == std::string_view::npos)
        return false;
    auto type = media.substr(0, slash);
    auto subtype = media.substr(slash + 1);
    if (!header_name_equals(type, "application"))
        return false;
    return header_name_equals(subtype, "json")
        || (subtype.size() > 5 && header_name_equals(subtype.substr(subtype.size() - 5), "+json"));
}

constexpr int source_busy_retry_secs = 5;

Response body_failure_response(BodyFailure const& failure)
{
    auto text = "Failed to buffer the request body: " + failure.reason;
    // Too long gives 413 and unreadable gives 400. Busy or slow gives 503 with retry-after in
    // seconds. The abort after the switch is reached only by a value outside the enum.
    switch (failure.kind) {
    case BodyFailure::Kind::TooLong:
        return Response::text(413, std::move(text));
    case BodyFailure::Kind::Unreadable:
        return Response::text(400, std::move(text));
    case BodyFailure::Kind::SourceBusy:
    case BodyFailure::Kind::TooSlow: {
        // The bodies before it are done within the request deadline at most.
        auto response = Response::text(503, std::move(text) + "; try again shortly");
        response.headers.set("retry-after", std::to_string(source_busy_retry_secs));
        return response;
    }
    }
    std::abort();
}

Response json_refusal(JsonError const& error)
{
    // Text that is not JSON at all gives 400; JSON that does not fit the target type gives 422.
    switch (error.kind()) {
    case JsonError::Kind::Syntax:
        return Response::text(400, "Failed to parse the request body as JSON: " + error.one_line());
    case JsonError::Kind::Data:
        return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.one_line());
    }
    std::abort();
}

}

void Router::add(std::string method, std::string pattern, Handler handler, TakesBody body)
{
    add_route(std::move(method), std::move(pattern), std::move(handler), std::nullopt, {}, body);
}

void Router::add_route(std::string method, std::string pattern, Handler handler, std::optional<BodyReader> body_reader,
    HeadCheck head_check, TakesBody body, CredentialOf credential)
{
    // match compares the pattern's segments with split_path of the request path, which drops one
    // leading slash, so both must start alike.
    if (!pattern.starts_with('/'))
        throw Error::format("route pattern `{}` does not begin with /", pattern);
    m_routes.push_back(Route { std::move(method), split_path(pattern), std::move(handler), std::move(body_reader),
        std::move(head_check), body, std::move(credential) });
}

std::variant<Router::Route const*, Response> Router::match(Request& request) const
{
    // The first route whose segments and method both match wins. A route that matches only the
    // path adds its method to the allow list, so "/x" registered for GET and POST answers a PUT
    // with 405 and "allow: GET,POST". No path match at all gives 404.
    auto segments = split_path(request.path);
    Route const* found = nullptr;
    std::string allowed;
    for (auto const& route : m_routes) {
        if (route.segments.size() != segments.size())
            continue;
        std::map<std::string, std::string, std::less<>> params;
        bool matches = true;
        for (std::size_t i = 0; matches && i < segments.size(); ++i) {
            auto const& expected = route.segments[i];
            if (expected.starts_with(':'))
                matches = !segments[i].empty() && params.emplace(expected.substr(1), percent_decode(segments[i])).second;
            else
                matches = expected == segments[i];
        }
        if (!matches)
            continue;
        if (route.method != request.method) {
            allowed += allowed.empty() ? route.method : "," + route.method;
            continue;
        }
        found = &route;
        // Each candidate route builds its own map, and only the chosen route's map is stored on
        // the request.
        request.params = std::move(params);
        break;
    }
    if (!found) {
        if (allowed.empty())
            return Response::empty(404);
        auto response = Response::empty(405);
        response.headers.set("allow", allowed);
        return response;
    }
    // Checked after decoding, since a byte decoded from "%FF" is not valid UTF-8; such a path gets
    // 400 before any handler runs.
    for (auto const& [name, value] : request.params) {
        if (!is_valid_utf8(value))
            return Response::text(400, fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", name));
    }
    return found;
}

Task<std::optional<Response>> Router::refuse_head(Route const& route, Request const& request)
{
    // A route that reads a JSON body refuses any other content type with 415 before its own
    // head_check is asked.
    if (route.body_reader && !is_json_content_type(request.headers.get("content-type")))
        co_return Response::text(415, "Expected request with `Content-Type: application/json`");
    if (route.head_check) {
        // Named before it is awaited: g++ 12 mishandles a throw inside a co_await operand.
        auto checking = route.head_check(request);
        co_return co_await std::move(checking);
    }
    co_return std::nullopt;
}

Task<HeadVerdict> Router::check_head(Request& request) const
{
    auto matched = match(request);
    if (auto* refusal = std::get_if<Response>(&matched))
        co_return HeadVerdict { std::move(*refusal), true };
    auto const& route = *std::get<Route const*>(matched);
    auto refusing = refuse_head(route, request);
    auto refusal = co_await std::move(refusing);
    // A credential is taken only when the head was not refused and the route has a credential
    // function; otherwise it is empty.
    auto credential = !refusal && route.credential ? route.credential(request) : std::string();
    co_return HeadVerdict { std::move(refusal), route.body == TakesBody::Yes, std::move(credential) };
}

Task<Response> Router::dispatch(Request request, std::optional<BodyFailure> body_failure, HeadChecked checked) const
{
    auto matched = match(request);
    if (auto* refusal = std::get_if<Response>(&matched))
        co_return std::move(*refusal);
    auto const* found = std::get<Route const*>(matched);
    // Refusals already given by check_head are not repeated; otherwise the content type and
    // head_check are checked here.
    if (checked == HeadChecked::No) {
        auto refusing = refuse_head(*found, request);
        if (auto refusal = co_await std::move(refusing))
            co_return std::move(*refusal);
    }

    // A body failure wins over parsing. Only JsonError from the reader is turned into 400 or 422;
    // other exceptions leave dispatch.
    if (found->body_reader) {
        if (body_failure)
            co_return body_failure_response(*body_failure);
        std::optional<Response> refusal;
        try {
            request.json_body = (*found->body_reader)(request.body);
        } catch (JsonError const& error) {
            refusal = json_refusal(error);
        }
        if (refusal)
            co_return std::move(*refusal);
    } else if (body_failure) {
        co_return body_failure_response(*body_failure);
    }

    // A handler answers its own failures; what escapes is a fault, answered
    // 500 so that the connection carries on.
    auto method = request.method;
    // Copied before the request is moved into the handler, for the failure log line.
    auto path = request.path;
    std::optional<Response> response;
    std::string failure;
    try {
        // A handler may throw before its first suspension; g++ 12 mishandles
        // that inside a co_await operand, so the call is a statement of its own.
        auto pending = found->handler(std::move(request));
        response = co_await std::move(pending);
    } catch (Error const& error) {
        // Error gives its one-line text and other std::exception its what(); either way response
        // stays empty and the request ends in 500.
        failure = error.one_line();
    } catch (std::exception const& error) {
        failure = error.what();
    }
    if (response)
        co_return std::move(*response);
    logger("vorla::http").error("{} {} failed: {}", method, path, failure);
    co_return Response::empty(500);
}

}
