/*
 * Prints one freshly generated token and a newline to standard output for gen-token.
 */
#include "vorla/cli/commands.hpp"

#include <vorla-core/error.hpp>
#include <vorla-api/tokens.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

namespace vorla::node {

core::Task<> cmd_gen_token()
{
    auto line = api::generate_token() + "\n";
    // The flush makes a failed write surface here as an I/O error.
    if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) == EOF)
        throw core::Error::from_io(errno).context("write token to standard output");
    co_return;
}

}
