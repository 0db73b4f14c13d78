/*
 * HTTP client for the edge's /v1 routes. Every request goes through send_unchecked, which sets the
 * deadline, body limit, bearer token and JSON body, and turns late failures into EdgeTimeout and
 * oversized answers into EdgeAnswerTooLarge; send adds ensure_success, which turns any non-2xx
 * status into EdgeRefusal carrying a shortened, escaped body. The enrollment routes (check,
 * list_nodes, register_node) take their token as an argument and warn once a run about plain http;
 * the node routes need the node token set and pass ids and service names through path_segment.
 * register_node reads a 409 body first so a proof refusal surfaces as ProofRefused.
 */
#include "vorla/agent/api_client.hpp"

#include <vorla-core/child_process.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/json_error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/utf8.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

namespace vorla::node {

namespace {

bool is_unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

// One path segment whatever the text holds: "/", "?", "#" and "%" cannot
// reach another route, and "." or ".." cannot climb out of this one.
std::string path_segment(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // Examples: "a/b" becomes "a%2Fb", ".." becomes "%2E%2E", "a.b" stays as is, and an empty text
    // stays empty.
    bool const only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (char c : text) {
        if (is_unreserved(c) && !(only_dots && c == '.')) {
            out += c;
            continue;
        }
        // Each escaped byte is written as two uppercase hex digits.
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

template <typename Decode>
auto decode_body(std::string_view body, Decode decode)
{
    try {
        return decode(body);
    } catch (core::JsonError& error) {
        throw std::move(error).context("error decoding response body");
    }
}

// The enrollment token goes out as the bearer of every enrollment route; over
// plain http to another machine anyone on the path can read it. Said once a run.
void warn_if_token_crosses_in_clear(std::string const& url)
{
    // test_and_set returns false only on the first call, so the warning is printed at most once,
    // even across threads.
    static std::atomic_flag warned;
    if (!core::crosses_network_in_clear(url) || warned.test_and_set())
        return;
    // stdout is flushed first so the warning does not land amid unflushed output.
    std::fflush(stdout);
    std::fputs(fmt::format("warning: the edge URL {} is plain http:// — the enrollment token crosses the network "
                           "unencrypted; use https://\n",
                   core::escape_control(url))
                   .c_str(),
        stderr);
    std::fflush(stderr);
}

// Of an error body, no more than a terminal line or two (cut between
// characters) and nothing a terminal would act on.
std::string shown_body(std::string_view text)
{
    constexpr std::size_t shown_bytes = 512;
    if (text.size() <= shown_bytes)
        return core::escape_control(text);
    std::size_t cut = shown_bytes;
    // Steps back off continuation bytes so the cut falls at the start of a character, never inside
    // one.
    while (cut > 0 && core::is_utf8_continuation(text[cut]))
        --cut;
    return fmt::format("{} … ({} more bytes)", core::escape_control(text.substr(0, cut)), text.size() - cut);
}

}

std::string edge_base_url(std::string edge_url)
{
    while (!edge_url.empty() && edge_url.back() == '/')
        edge_url.pop_back();
    return edge_url;
}

ApiClient::ApiClient(std::string edge_url)
    : m_base(edge_base_url(std::move(edge_url)))
{
}

std::uint64_t check_body_limit(std::size_t request_bytes)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    // In whole MiB, as the error names it.
    return (mib + 32 * std::uint64_t(request_bytes) + mib - 1) / mib * mib;
}

core::Task<core::HttpResponse> ApiClient::send(std::string method, std::string url, std::string token,
    std::optional<std::string> body, AnswerBounds bounds)
{
    auto sending = send_unchecked(std::move(method), std::move(url), std::move(token), std::move(body), bounds);
    co_return ensure_success(co_await std::move(sending));
}

core::Task<core::HttpResponse> ApiClient::send_unchecked(std::string method, std::string url, std::string token,
    std::optional<std::string> body, AnswerBounds bounds)
{
    auto const deadline = std::chrono::steady_clock::now() + bounds.timeout;
    core::HttpRequest request;
    request.deadline = deadline;
    request.body_limit = bounds.body_limit;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.add("authorization", fmt::format("Bearer {}", token));
    if (body) {
        request.headers.add("content-type", "application/json");
        request.body = std::move(body);
    }
    std::optional<core::HttpResponse> response;
    try {
        response = co_await m_http.request(std::move(request));
    } catch (core::Error& error) {
        // A failure that came only at the deadline is the deadline's.
        if (std::chrono::steady_clock::now() >= deadline)
            throw EdgeTimeout(std::move(error));
        throw;
    }
    // The answer counts only whole: a body still arriving at the deadline
    // ran out the time-out as a silent edge does.
    if (response->body_too_large)
        throw EdgeAnswerTooLarge(*response->body_failure);
    // A body that broke off before the deadline is returned with body_failure set; ensure_success
    // and register_node check it before reading the body.
    if (response->body_failure && std::chrono::steady_clock::now() >= deadline)
        throw EdgeTimeout(*response->body_failure);
    co_return std::move(*response);
}

std::string const& ApiClient::require_node_token() const
{
    // Node routes fail here, before any request, when no node token was given.
    if (!m_node_token)
        throw core::Error("no node token set (register first)");
    return *m_node_token;
}

core::Task<api::CheckResp> ApiClient::check(std::string token, api::CheckReq request)
{
    warn_if_token_crosses_in_clear(m_base);
    auto body = api::to_json(request);
    // The answer may grow with the request, so its limit is derived from the body's size.
    AnswerBounds const bounds { .body_limit = check_body_limit(body.size()) };
    auto response = co_await send("POST", fmt::format("{}/v1/check", m_base), token, std::move(body), bounds);
    co_return decode_check_resp(response.read_body());
}

core::Task<api::NodesResp> ApiClient::list_nodes(std::string token)
{
    warn_if_token_crosses_in_clear(m_base);
    AnswerBounds const bounds { .body_limit = LISTING_BODY_LIMIT };
    auto response = co_await send("GET", fmt::format("{}/v1/nodes", m_base), token, std::nullopt, bounds);
    co_return decode_nodes_resp(response.read_body());
}

core::Task<api::RegisterResp> ApiClient::register_node(std::string token, api::RegisterReq request)
{
    warn_if_token_crosses_in_clear(m_base);
    // Unchecked so a 409 can be inspected before the status becomes an error; default bounds
    // apply.
    auto sending = send_unchecked("POST", fmt::format("{}/v1/register", m_base), token, api::to_json(request));
    auto response = co_await std::move(sending);
    std::optional<api::ProofRefusal> details;
    // Only a whole 409 body is decoded; a body that fails to decode leaves details empty and the
    // refusal takes the plain path below.
    if (response.status == 409 && !response.body_failure) {
        try {
            details = api::decode_proof_refusal(response.body);
        } catch (core::Error const&) {
            // Any other refusal, or an edge that predates it.
        }
    }
    if (details) {
        try {
            // A 409 is never a success, so this always throws, and the refusal is rewrapped with
            // its details.
            ensure_success(std::move(response));
        } catch (EdgeRefusal& refusal) {
            throw ProofRefused(std::move(refusal), std::move(*details));
        }
    }
    response = ensure_success(std::move(response));
    co_return decode_register_resp(response.read_body());
}

core::Task<> ApiClient::expose(std::string node_id, api::ExposeReq request)
{
    auto url = fmt::format("{}/v1/nodes/{}/services", m_base, path_segment(node_id));
    // Exposing uses its own time-out instead of the default.
    AnswerBounds const bounds { .timeout = EXPOSE_REQUEST_TIMEOUT };
    co_await send("POST", std::move(url), require_node_token(), api::to_json(request), bounds);
}

core::Task<> ApiClient::heartbeat(std::string node_id)
{
    auto url = fmt::format("{}/v1/nodes/{}/heartbeat", m_base, path_segment(node_id));
    co_await send("POST", std::move(url), require_node_token());
}

core::Task<> ApiClient::withdraw(std::string node_id, std::string service)
{
    auto url = fmt::format("{}/v1/nodes/{}/services/{}", m_base, path_segment(node_id), path_segment(service));
    co_await send("DELETE", std::move(url), require_node_token());
}

core::Task<> ApiClient::deregister(std::string node_id)
{
    auto url = fmt::format("{}/v1/nodes/{}", m_base, path_segment(node_id));
    co_await send("DELETE", std::move(url), require_node_token());
}

core::HttpResponse ensure_success(core::HttpResponse response)
{
    if (response.status >= 200 && response.status <= 299)
        return response;
    // A body that broke off costs only the text of the message.
    auto text = response.body_failure ? std::string() : core::decode_output(response.body);
    throw EdgeRefusal(response.status, fmt::format("server returned {}: {}", response.status_text(), shown_body(text)));
}

api::RegisterResp decode_register_resp(std::string_view body)
{
    return decode_body(body, api::decode_register_resp);
}

api::CheckResp decode_check_resp(std::string_view body)
{
    return decode_body(body, api::decode_check_resp);
}

api::NodesResp decode_nodes_resp(std::string_view body)
{
    return decode_body(body, api::decode_nodes_resp);
}

}
