/*
 * Wraps a std::error_code as a core::Error carrying a context message, taken either as an owned
 * string or as a C string.
 */
#include "vorla/cli/io_error.hpp"

namespace vorla::node {

core::Error wrap_io_error(std::error_code const& io_error, std::string message)
{
    return core::Error::from_io(io_error).context(std::move(message));
}

core::Error wrap_io_error_static(std::error_code const& io_error, char const* message)
{
    return core::Error::from_io(io_error).context(message);
}

}
