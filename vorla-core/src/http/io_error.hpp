#pragma once

#include "vorla-core/error.hpp"

#include <boost/system/error_code.hpp>

namespace vorla::core {

// An asio or Beast error code as an Error: the operating system's text (and
// errno) for system errors, the library's own message otherwise.
inline Error io_error(boost::system::error_code const& code)
{
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category())
        return Error::from_io(code.value());
    return Error(code.message());
}

}
