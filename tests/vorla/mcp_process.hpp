#pragma once

#include "test_support.hpp"

#include <string>
#include <utility>

namespace vorla::test {

// One `vorla mcp` run to its end, with input as its standard input.
inline ProcessResult run_mcp(std::string input)
{
    ProcessOptions options;
    options.input = std::move(input);
    return run_vorla({ "mcp" }, options);
}

}
