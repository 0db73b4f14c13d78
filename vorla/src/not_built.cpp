// Commands whose code has not landed yet. Each fails naming itself, so the
// dispatch table is complete from the start; a command's own file replaces
// its line here.
#include "vorla/commands.hpp"

#include <vorla-core/error.hpp>

namespace vorla::node {

namespace {
core::Error not_built(char const* command)
{
    return core::Error::format("`vorla {}` is not built yet", command);
}
}

core::Task<> cmd_diagnose(Cli const&, bool) { throw not_built("diagnose"); co_return; }

}
