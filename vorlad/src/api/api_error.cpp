/*
 * ApiError pairs an HTTP status with a message and, optionally, a prepared JSON body. Helpers
 * build the common errors, error_response turns one into a JSON reply, and api_error_of maps any
 * caught exception to an ApiError.
 */
#include "vorlad/api/api_error.hpp"

#include <vorla-api/api_records.hpp>

#include <fmt/format.h>

namespace vorla::edge {

ApiError::ApiError(std::uint16_t status, std::string message)
    : m_status(status)
    , m_message(std::move(message))
{
}

ApiError::ApiError(std::uint16_t status, std::string message, std::string body)
    : m_status(status)
    , m_message(std::move(message))
    , m_body(std::move(body))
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
    // A prepared body goes out as it is; otherwise the message is wrapped in an ErrorResp.
    if (error.body())
        return core::Response::json(error.status(), *error.body());
    return core::Response::json(error.status(), to_json(api::ErrorResp { error.message() }));
}

std::string route_label(std::string_view host, std::optional<std::string> const& path_prefix)
{
    std::string label(host);
    if (path_prefix)
        label += *path_prefix;
    return label;
}

ApiError api_error_of(std::exception_ptr failure)
{
    // The handlers are tried in order: an ApiError keeps its status, a core::Error becomes 500
    // with its message, and anything else becomes 500 "task panicked".
    try {
        std::rethrow_exception(std::move(failure));
    } catch (ApiError const& error) {
        return error;
    } catch (core::Error const& error) {
        return internal_error(error);
    } catch (std::exception const& error) {
        return task_panicked(error.what());
    } catch (...) {
        return task_panicked("unknown failure");
    }
}

}
