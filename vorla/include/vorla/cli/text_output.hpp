#pragma once

#include <vorla-core/text.hpp>
#include <vorla-core/text_output.hpp>

// Plain-text output of the node commands: the shared helpers under their
// node names.
namespace vorla::node {

using core::escape_control;
using core::pad_right;
using core::write_stdout;

}
