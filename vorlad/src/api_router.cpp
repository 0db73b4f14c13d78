#include "vorlad/api_router.hpp"

#include "vorlad/api_check.hpp"
#include "vorlad/api_error.hpp"
#include "vorlad/api_nodes.hpp"
#include <vorla-api/api_records.hpp>
#include "vorlad/api_services.hpp"
#include "vorlad/refused_tokens.hpp"
#include <vorla-api/releases.hpp>

#include <algorithm>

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

// Awaits one handler and answers its record as JSON, or its failure as
// ErrorResp; a refused token is counted against the peer's address.
template <typename Record>
Task<Response> answer(Task<Record> handler, RefusedTokens* refused, std::string_view peer)
{
    // No co_return inside the try block: g++ 12 then destroys the frame's
    // parameters twice.
    Response response;
    try {
        auto record = co_await std::move(handler);
        response = Response::json(200, to_json(record));
    } catch (ApiError const& error) {
        response = error_response(error);
    } catch (core::Error const& error) {
        response = error_response(internal_error(error));
    }
    if (response.status == 401 && refused)
        refused->record(peer);
    co_return response;
}

}

Response handle_healthz() { return Response::text(200, "ok"); }

Response handle_install_script() { return redirect(releases_base_url() + "/install.sh"); }

Response handle_download() { return redirect(releases_base_url() + "/latest/vorla"); }

core::Router router(AppState state)
{
    core::Router routes;
    routes.add("GET", "/healthz", [](Request) -> Task<Response> { co_return handle_healthz(); });
    routes.add("GET", "/install.sh", [](Request) -> Task<Response> { co_return handle_install_script(); });
    routes.add("GET", "/dl/vorla", [](Request) -> Task<Response> { co_return handle_download(); });
    // Each handler gets its own copy of the state and of what it needs of the
    // request. The handler's task is named before it is awaited: g++ 12
    // destroys some temporaries of a co_await expression twice.
    routes.add_json("POST", "/v1/register", read_register_req, [state](Request request) -> Task<Response> {
        auto handler = handle_register(state, request.headers, request.json<RegisterReq>());
        co_return co_await answer(std::move(handler), state.refused_tokens.get(), request.peer);
    });
    routes.add_json("POST", "/v1/check", read_check_req, [state](Request request) -> Task<Response> {
        auto handler = handle_check(state, request.headers, request.json<CheckReq>());
        co_return co_await answer(std::move(handler), state.refused_tokens.get(), request.peer);
    });
    routes.add("GET", "/v1/nodes", [state](Request request) -> Task<Response> {
        auto handler = handle_list_nodes(state, request.headers);
        co_return co_await answer(std::move(handler), state.refused_tokens.get(), request.peer);
    });
    routes.add("POST", "/v1/nodes/:id/heartbeat", [state](Request request) -> Task<Response> {
        auto handler = handle_heartbeat(state, request.headers, request.path_param("id"));
        co_return co_await answer(std::move(handler), state.refused_tokens.get(), request.peer);
    });
    routes.add_json("POST", "/v1/nodes/:id/services", read_expose_req, [state](Request request) -> Task<Response> {
        auto handler = handle_expose(state, request.headers, request.path_param("id"), request.json<ExposeReq>());
        co_return co_await answer(std::move(handler), state.refused_tokens.get(), request.peer);
    });
    routes.add("DELETE", "/v1/nodes/:id/services/:name", [state](Request request) -> Task<Response> {
        auto handler = handle_unexpose(state, request.headers, request.path_param("id"), request.path_param("name"));
        co_return co_await answer(std::move(handler), state.refused_tokens.get(), request.peer);
    });
    routes.add("DELETE", "/v1/nodes/:id", [state](Request request) -> Task<Response> {
        auto handler = handle_delete_node(state, request.headers, request.path_param("id"));
        co_return co_await answer(std::move(handler), state.refused_tokens.get(), request.peer);
    });
    return routes;
}

}
