/*
 * Builds the edge's errors. Each factory pairs a Kind with a detail string and a core::Error,
 * which EdgeError extends and whose message is meant for people. The detail is the raw input or
 * message for most kinds, the system's message for Io, and empty for PoolExhausted. debug() gives
 * the kind's name with the detail quoted, or only the name for PoolExhausted.
 */
#include "vorla-api/edge_error.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace vorla::api {

namespace {

std::string_view kind_name(EdgeError::Kind kind)
{
    switch (kind) {
    case EdgeError::Kind::PoolExhausted: return "PoolExhausted";
    case EdgeError::Kind::InvalidCidr: return "InvalidCidr";
    case EdgeError::Kind::InvalidKey: return "InvalidKey";
    case EdgeError::Kind::Config: return "Config";
    case EdgeError::Kind::Parse: return "Parse";
    case EdgeError::Kind::Io: return "Io";
    }
    // Every named kind returns inside the switch. Only a value outside the enum's named ones
    // reaches here.
    std::abort();
}

}

EdgeError::EdgeError(Kind kind, std::string detail, core::Error error)
    : core::Error(std::move(error))
    , m_kind(kind)
    , m_detail(std::move(detail))
{
}

EdgeError EdgeError::pool_exhausted()
{
    return EdgeError(Kind::PoolExhausted, {}, core::Error("tunnel IP pool exhausted"));
}

EdgeError EdgeError::invalid_cidr(std::string input)
{
    // The message is formatted before input is moved into the detail. Formatting afterwards would
    // read a moved-from string.
    auto error = core::Error::format("invalid CIDR: {}", input);
    return EdgeError(Kind::InvalidCidr, std::move(input), std::move(error));
}

EdgeError EdgeError::invalid_key(std::string text)
{
    auto error = core::Error::format("invalid WireGuard key: {}", text);
    return EdgeError(Kind::InvalidKey, std::move(text), std::move(error));
}

EdgeError EdgeError::config(std::string message)
{
    auto error = core::Error::format("config error: {}", message);
    return EdgeError(Kind::Config, std::move(message), std::move(error));
}

EdgeError EdgeError::parse(std::string message)
{
    auto error = core::Error::format("parse error: {}", message);
    return EdgeError(Kind::Parse, std::move(message), std::move(error));
}

EdgeError EdgeError::io(int errno_value)
{
    // The detail copies the message taken from the system error, so debug() shows the same text.
    auto error = core::Error::from_io(errno_value);
    std::string text = error.message();
    return EdgeError(Kind::Io, std::move(text), std::move(error));
}

EdgeError EdgeError::io(std::error_code const& code)
{
    auto error = core::Error::from_io(code);
    std::string text = error.message();
    return EdgeError(Kind::Io, std::move(text), std::move(error));
}

EdgeError EdgeError::io(core::Error error)
{
    std::string text = error.message();
    return EdgeError(Kind::Io, std::move(text), std::move(error));
}

std::string EdgeError::debug() const
{
    if (m_kind == Kind::PoolExhausted)
        return std::string(kind_name(m_kind));
    return fmt::format("{}({:?})", kind_name(m_kind), m_detail);
}

}
