#pragma once

// How a route handler fails: an HTTP status and a message, answered as the
// JSON record ErrorResp. Internal failures keep only their outermost message.

#include "vorlad/app_state.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/http_message.hpp>
#include <vorla-core/runtime.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorla::edge {

class ApiError : public std::exception {
public:
    ApiError(std::uint16_t status, std::string message);

    std::uint16_t status() const { return m_status; }
    std::string const& message() const { return m_message; }
    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::uint16_t m_status;
    std::string m_message;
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

// The error's status with {"error": message}.
core::Response error_response(ApiError const& error);

// A route shown in messages: the host followed directly by the prefix.
std::string route_label(std::string_view host, std::optional<std::string> const& path_prefix);

// Runs a handler's store writes (and the reconcile that follows them) on a
// pool. An ApiError passes through as it is, any other Error becomes
// internal_error, and anything else is a closure that did not finish.
template <typename F>
core::Task<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn)
{
    // Failures are translated on the pool thread, so that no coroutine here
    // needs a try block (g++ 12 destroys a frame's parameters twice when a
    // co_return sits inside one).
    auto guarded = [fn = std::move(fn)]() mutable -> std::invoke_result_t<F&> {
        try {
            return fn();
        } catch (ApiError const&) {
            throw;
        } catch (core::Error const& error) {
            throw internal_error(error);
        } catch (std::exception const& error) {
            throw task_panicked(error.what());
        } catch (...) {
            throw task_panicked("unknown failure");
        }
    };
    return core::spawn_blocking(pool, std::move(guarded));
}

// The same on the process's blocking pool.
template <typename F>
core::Task<std::invoke_result_t<F&>> run_blocking(F fn)
{
    return run_blocking(core::blocking_pool(), std::move(fn));
}

// Awaits a reconciliation that began after the caller's store write (the
// state's Reconciler). Its failure becomes internal_error, or "task panicked"
// for anything that is not an Error, as in run_blocking.
core::Task<> reconcile_for_reply(AppState state);

}
