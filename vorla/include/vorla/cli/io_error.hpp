#pragma once

#include <vorla-core/error.hpp>

#include <string>
#include <system_error>

namespace vorla::node {

// An error whose message is the caller's text ("read {}" with a path) and
// whose cause is the operating system's error.
core::Error wrap_io_error(std::error_code const& io_error, std::string message);

// The same with a fixed message, such as "locate current executable".
core::Error wrap_io_error_static(std::error_code const& io_error, char const* message);

}
