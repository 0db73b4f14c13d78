#include "vorlad/api/api_router.hpp"

#include "vorlad/api/api_auth.hpp"
#include "vorlad/api/api_check.hpp"
#include "vorlad/api/api_error.hpp"
#include "vorlad/api/api_nodes.hpp"
#include <vorla-api/api_records.hpp>
#include "vorlad/api/api_services.hpp"
#include "vorlad/config/config.hpp"
#include "vorlad/api/refused_tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vorla::edge {

namespace {

using core::Request;
using core::Response;
using core::Task;

// A Location that would not be a valid header value is refused here rather
// than sent broken.
Response redirect(std::string location)
{
    bool header_safe = std::all_of(location.begin(), location.end(),
        [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F); });
    if (!header_safe)
        return error_response(ApiError(500, "releases URL is not a valid header value"));
    auto response = Response::empty(307);
    response.headers.set("location", std::move(location));
    return response;
}

// Runs one route's work and answers its record as JSON, or its failure as
// ErrorResp; a refused token is counted against the request's source. This is
// where every failure of a route becomes its answer.
template <typename Work>
Task<Response> answer(Work work, AppState state, Request request)
{
    auto source = request.source;
    // No co_return inside the try block: g++ 12 then destroys the frame's
    // parameters twice.
    Response response;
    try {
        // Named before it is awaited: g++ 12 destroys some temporaries of a
        // co_await expression twice.
        auto pending = work(state, std::move(request));
        auto record = co_await std::move(pending);
        response = Response::json(200, to_json(record));
    } catch (...) {
        response = error_response(api_error_of(std::current_exception()));
    }
    if (response.status == 401 && state.refused_tokens)
        state.refused_tokens->record(source);
    co_return response;
}

// The token a route asks for.
enum class Token { None,
    Enrollment,
    Node };

// One row of the API: the token it asks for, the JSON record its body must
// hold, if any, and its work, which takes its own copy of the state and the
// request and returns the record to answer or throws.
struct ApiRoute {
    std::string method;
    std::string path;
    Token token;
    std::optional<core::BodyReader> reader;
    core::Handler handler;
};

// The route's token, checked from the request's head before any of its body
// is reserved or read, so that a client without one holds nothing; refused
// as the handler would refuse it. Its handler checks the token again, as it
// does for a request that comes without a body.
core::HeadCheck token_check(AppState state, Token token)
{
    return [state = std::move(state), token](Request const& request) -> Task<std::optional<Response>> {
        std::optional<Response> refusal;
        try {
            switch (token) {
            case Token::None:
                break;
            case Token::Enrollment:
                check_enrollment_token(state, request.headers);
                break;
            case Token::Node: {
                auto checking = check_node_bearer(state, request.headers, request.path_param("id"));
                co_await std::move(checking);
                break;
            }
            }
        } catch (...) {
            refusal = error_response(api_error_of(std::current_exception()));
        }
        if (refusal && refusal->status == 401 && state.refused_tokens)
            state.refused_tokens->record(request.source);
        co_return refusal;
    };
}

template <typename Work>
core::Handler answered(AppState state, Work work)
{
    return [state = std::move(state), work](Request request) { return answer(work, state, std::move(request)); };
}

// A route that needs no token and cannot fail.
template <typename Reply>
core::Handler plain(Reply reply)
{
    return [reply](Request) -> Task<Response> { co_return reply(); };
}

std::vector<ApiRoute> api_routes(AppState const& app)
{
    auto const none = std::nullopt;
    auto const& base = app.config->releases_base_url;
    return {
        { "GET", "/healthz", Token::None, none, plain(handle_healthz) },
        { "GET", "/install.sh", Token::None, none, plain([base] { return handle_install_script(base); }) },
        { "GET", "/dl/vorla", Token::None, none, plain([base] { return handle_download(base); }) },
        { "POST", "/v1/register", Token::Enrollment, api::read_register_req, answered(app, [](AppState state, Request request) {
             return handle_register(state, request.headers, request.json<api::RegisterReq>());
         }) },
        { "POST", "/v1/check", Token::Enrollment, api::read_check_req, answered(app, [](AppState state, Request request) {
             return handle_check(state, request.headers, request.json<api::CheckReq>());
         }) },
        { "GET", "/v1/nodes", Token::Enrollment, none, answered(app, [](AppState state, Request request) {
             return handle_list_nodes(state, request.headers);
         }) },
        { "POST", "/v1/nodes/:id/heartbeat", Token::Node, none, answered(app, [](AppState state, Request request) {
             return handle_heartbeat(state, request.headers, request.path_param("id"));
         }) },
        { "POST", "/v1/nodes/:id/services", Token::Node, api::read_expose_req, answered(app, [](AppState state, Request request) {
             return handle_expose(state, request.headers, request.path_param("id"), request.json<api::ExposeReq>());
         }) },
        { "DELETE", "/v1/nodes/:id/services/:name", Token::Node, none, answered(app, [](AppState state, Request request) {
             return handle_unexpose(state, request.headers, request.path_param("id"), request.path_param("name"));
         }) },
        { "DELETE", "/v1/nodes/:id", Token::Node, none, answered(app, [](AppState state, Request request) {
             return handle_delete_node(state, request.headers, request.path_param("id"));
         }) },
    };
}

}

Response handle_healthz() { return Response::text(200, "ok"); }

Response handle_install_script(std::string_view releases_base)
{
    return redirect(fmt::format("{}/install.sh", releases_base));
}

Response handle_download(std::string_view releases_base)
{
    return redirect(fmt::format("{}/latest/vorla", releases_base));
}

core::Router router(AppState state)
{
    core::Router routes;
    for (auto& route : api_routes(state)) {
        // A route without a body is answered without reading one, so only
        // the routes with a body check their token from the head.
        // What a node's token proves is that node: its bodies share one
        // part of the budget from however many addresses. The enrollment
        // token is every node's, so its bodies are counted by source alone.
        core::CredentialOf credential;
        if (route.token == Token::Node)
            credential = [](Request const& request) { return "node " + request.path_param("id"); };
        if (route.reader)
            routes.add_json(std::move(route.method), std::move(route.path), std::move(*route.reader),
                std::move(route.handler), token_check(state, route.token), std::move(credential));
        else
            routes.add(std::move(route.method), std::move(route.path), std::move(route.handler), core::TakesBody::No);
    }
    return routes;
}

}
