#include "vorla/agent/state_dir.hpp"

#include "vorla/cli/exit_status.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/own_files.hpp>
#include <vorla-core/text.hpp>

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace vorla::node {

std::filesystem::path state_dir()
{
    char const* home = std::getenv("HOME");
    if (!home || !core::is_valid_utf8(home))
        throw core::Error("HOME is not set; cannot locate ~/.vorla");
    // Every path under it reaches the terminal; refused as the paths given
    // on the command line are.
    if (core::has_control_character(home))
        throw ErrorWithStatus(
            core::Error::format("HOME holds a control character: {}", core::escape_control(home)), USAGE_STATUS);
    std::string dir = home;
    if (!dir.empty() && !dir.ends_with('/'))
        dir += '/';
    return dir + ".vorla";
}

void check_state_folder(std::filesystem::path const& folder, MakeFolder make)
{
    auto const at = folder.empty() ? std::filesystem::path(".") : folder;
    if (make == MakeFolder::Yes)
        core::create_private_directories(at);
    // What is not there, or is no folder, holds nothing to refuse: reading
    // or writing a file in it fails, naming that file.
    struct stat status { };
    if (::stat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    core::open_own_folder(at, "state folder");
}

}
