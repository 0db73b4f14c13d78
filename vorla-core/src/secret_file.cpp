/*
 * Replaces a file's contents atomically with mode 0600 and turns a write failure into an Error
 * naming the path.
 */
#include "vorla-core/secret_file.hpp"

#include "vorla-core/error.hpp"
#include "vorla-core/file.hpp"

#include <fmt/format.h>

namespace vorla::core {

void replace_secret_file(std::filesystem::path const& path, std::string_view text)
{
    if (auto error = write_file_atomically(path, text, 0600))
        throw Error::from_io(error).context(fmt::format("write {}", path.string()));
}

}
