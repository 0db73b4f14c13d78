/*
 * Reads a text file that may be absent: no file gives no value, other failures an error naming the
 * path.
 */
#include "vorla/agent/optional_text_file.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text_file.hpp>

#include <fmt/format.h>

namespace vorla::node {

std::optional<std::string> read_text_file_if_present(std::filesystem::path const& path)
{
    try {
        return core::read_text_file(path, core::FinalLink::Refuse);
    } catch (std::system_error const& error) {
        // Only a missing file or directory counts as absent; any other error still throws.
        if (error.code() == std::errc::no_such_file_or_directory)
            return std::nullopt;
        throw core::file_error(error).context(fmt::format("read {}", path.string()));
    }
}

}
