#pragma once

// How a route handler fails: an HTTP status and a message, answered as the
// JSON record ErrorResp. Internal failures keep only their outermost message.

#include <vorla-core/error.hpp>
#include <vorla-core/http/message.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::edge {

class ApiError : public std::exception {
public:
    ApiError(std::uint16_t status, std::string message);
    // Answered with this JSON body, a record that holds "error" with more
    // beside it, in place of {"error": message}.
    ApiError(std::uint16_t status, std::string message, std::string body);

    std::uint16_t status() const { return m_status; }
    std::string const& message() const { return m_message; }
    std::optional<std::string> const& body() const { return m_body; }
    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::uint16_t m_status;
    std::string m_message;
    std::optional<std::string> m_body;
};

// 401 "unauthorized"
ApiError unauthorized();
// 404 "node not found"
ApiError node_not_found();
// 409 "node name already in use"
ApiError node_name_in_use();
// 500 with the error's own message, without its causes.
ApiError internal_error(core::Error const& error);
// 500 "task panicked: {}" for a blocking closure that did not run to its end.
ApiError task_panicked(std::string_view description);

// The error's status with {"error": message}, or the error's own body.
core::Response error_response(ApiError const& error);

// A route shown in messages: the host followed directly by the prefix.
std::string route_label(std::string_view host, std::optional<std::string> const& path_prefix);

// What a route answers for a failure that escaped its handler: an ApiError as
// it is, any other Error as internal_error, and anything else (a blocking
// closure or a task that did not finish) as "task panicked".
ApiError api_error_of(std::exception_ptr failure);

}
