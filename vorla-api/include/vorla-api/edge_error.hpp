#pragma once

#include <vorla-core/error.hpp>

#include <string>
#include <system_error>

namespace vorla::api {

// The error of the edge's configuration, overlay and file handling. It is an
// Error whose message is the kind's display text, so it travels in the chain
// like any other link; kind() and detail() stay for callers that branch on it.
class EdgeError : public core::Error {
public:
    enum class Kind { PoolExhausted,
        InvalidCidr,
        InvalidKey,
        Config,
        Parse,
        Io };

    static EdgeError pool_exhausted();                // "tunnel IP pool exhausted"
    static EdgeError invalid_cidr(std::string input); // "invalid CIDR: {}"
    static EdgeError invalid_key(std::string text);   // "invalid WireGuard key: {}"
    static EdgeError config(std::string message);     // "config error: {}"
    static EdgeError parse(std::string message);      // "parse error: {}"
    // The operating system's own text, with nothing added.
    static EdgeError io(int errno_value);
    static EdgeError io(std::error_code const& code);
    // A file the reader refused, with the refusal's own text (file_error).
    static EdgeError io(core::Error error);

    Kind kind() const { return m_kind; }
    // The carried text (the I/O error's text for Io, empty for PoolExhausted).
    std::string const& detail() const { return m_detail; }
    // The kind's name, with the carried value in parentheses when there is one.
    std::string debug() const;

private:
    EdgeError(Kind kind, std::string detail, core::Error error);

    Kind m_kind;
    std::string m_detail;
};

}
