#include "vorla/agent/state_dir.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>

#include <cstdlib>
#include <string>

namespace vorla::node {

std::filesystem::path state_dir()
{
    char const* home = std::getenv("HOME");
    if (!home || !core::is_valid_utf8(home))
        throw core::Error("HOME is not set; cannot locate ~/.vorla");
    std::string dir = home;
    if (!dir.empty() && !dir.ends_with('/'))
        dir += '/';
    return dir + ".vorla";
}

}
