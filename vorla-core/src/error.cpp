/*
 * Error keeps a chain of messages, outermost first: context puts a message in front and clears the
 * cached what text, one_line joins the chain with ": ", and report prints the first with the rest
 * listed as causes.
 */
#include "vorla-core/error.hpp"

#include <cstring>

namespace vorla::core {

Error::Error(std::string message)
    : m_chain { std::move(message) }
{
}

Error Error::from_io(int errno_value)
{
    Error error(std::strerror(errno_value));
    error.m_os_error = errno_value;
    return error;
}

Error Error::from_io(std::error_code const& code)
{
    // Only these categories hold errno values; another category keeps its own message and no
    // operating system error.
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return from_io(code.value());
    return Error(code.message());
}

Error& Error::context(std::string message) &
{
    m_chain.insert(m_chain.begin(), std::move(message));
    m_what.clear();
    return *this;
}

Error&& Error::context(std::string message) &&
{
    return std::move(context(std::move(message)));
}

std::string Error::one_line() const
{
    std::string text;
    for (auto const& message : m_chain) {
        if (!text.empty())
            text += ": ";
        text += message;
    }
    return text;
}

namespace {

// Further lines of a multi-line cause are indented to sit under its text.
void append_indented(std::string& out, std::string_view text, std::string_view indent)
{
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += indent;
    }
}

}

std::string Error::report() const
{
    // Two messages "A", "B" give "A\n\nCaused by:\n    B"; three or more number the causes from 0,
    // right-aligned in five columns: "    0: B", "    1: C".
    std::string out = m_chain.front();
    if (m_chain.size() == 1)
        return out;
    out += "\n\nCaused by:";
    if (m_chain.size() == 2) {
        out += "\n    ";
        append_indented(out, m_chain[1], "    ");
        return out;
    }
    for (std::size_t i = 1; i < m_chain.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, m_chain[i], "       ");
    }
    return out;
}

char const* Error::what() const noexcept
{
    if (m_what.empty())
        m_what = one_line();
    return m_what.c_str();
}

void rethrow_with_context(std::exception_ptr failure, std::string message)
{
    try {
        std::rethrow_exception(failure);
    } catch (Error& error) {
        throw std::move(error).context(std::move(message));
    } catch (std::exception const& other) {
        throw Error(other.what()).context(std::move(message));
    }
}

long check_errno(long rc, std::string_view operation)
{
    if (rc < 0)
        throw Error::from_io(errno).context(std::string(operation));
    return rc;
}

}
