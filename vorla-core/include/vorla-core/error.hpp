#pragma once

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vorla::core {

// The one error type of the program: a chain of messages, outermost first.
// Each layer that knows why it made a call puts its message on top with
// context(); the innermost message is where the failure began.
class Error : public std::exception {
public:
    explicit Error(std::string message);

    // A message built from a template and its arguments; no cause below it.
    template <typename... Args>
    static Error format(fmt::format_string<Args...> text, Args&&... args)
    {
        return Error(fmt::format(text, std::forward<Args>(args)...));
    }

    // The operating system's own text for an errno value or error code.
    static Error from_io(int errno_value);
    static Error from_io(std::error_code const& code);

    Error& context(std::string message) &;
    Error&& context(std::string message) &&;

    // Messages from the outermost to the innermost.
    std::vector<std::string> const& chain() const { return m_chain; }
    // The plain form: the outermost message alone.
    std::string const& message() const { return m_chain.front(); }
    // The one-line form: every message joined by ": ".
    std::string one_line() const;
    // The report form printed once at the end of the process, after "Error: ".
    std::string report() const;

    // The errno of the innermost cause when it came from the operating system.
    std::optional<int> os_error() const { return m_os_error; }

    char const* what() const noexcept override;

private:
    std::vector<std::string> m_chain;
    std::optional<int> m_os_error;
    mutable std::string m_what;
};

// Adds a context message over any exception: an Error keeps its chain, other
// exceptions become the cause through their what().
[[noreturn]] void rethrow_with_context(std::exception_ptr failure, std::string message);

// Calls fn and adds message over whatever it throws. The error goes on as
// what it was, so that a caller can still tell a kind of error from another.
template <typename F>
decltype(auto) with_context(std::string_view message, F&& fn)
{
    try {
        return std::forward<F>(fn)();
    } catch (Error& error) {
        error.context(std::string(message));
        throw;
    }
}

// Returns rc, or throws the errno text with operation as its context.
long check_errno(long rc, std::string_view operation);

}
