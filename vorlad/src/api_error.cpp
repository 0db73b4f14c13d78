/*
 * Builds the ApiError values that handlers throw, each an HTTP status with a message, turns one
 * into a JSON ErrorResp reply, and runs the reconciler so that its failure reaches a reply as an
 * ApiError.
 */
#include "vorlad/api_error.hpp"

#include <vorla-api/api_records.hpp>
#include "vorlad/reconciler.hpp"

namespace vorla::edge {

ApiError::ApiError(std::uint16_t status, std::string message)
    : m_status(status)
    , m_message(std::move(message))
{
}

ApiError unauthorized() { return ApiError(401, "unauthorized"); }

ApiError node_not_found() { return ApiError(404, "node not found"); }

ApiError node_name_in_use() { return ApiError(409, "node name already in use"); }

ApiError internal_error(core::Error const& error) { return ApiError(500, error.message()); }

ApiError task_panicked(std::string_view description)
{
    return ApiError(500, fmt::format("task panicked: {}", description));
}

core::Response error_response(ApiError const& error)
{
    return core::Response::json(error.status(), to_json(ErrorResp { error.message() }));
}

std::string route_label(std::string_view host, std::optional<std::string> const& path_prefix)
{
    std::string label(host);
    if (path_prefix)
        label += *path_prefix;
    return label;
}

core::Task<> reconcile_for_reply(AppState state)
{
    // A core::Error from the reconcile becomes a 500 carrying its message; any other
    // std::exception becomes a 500 naming it as a panicked task.
    auto run = state.reconciler->reconcile();
    try {
        co_await std::move(run);
    } catch (core::Error const& error) {
        throw internal_error(error);
    } catch (std::exception const& error) {
        throw task_panicked(error.what());
    }
}

}
