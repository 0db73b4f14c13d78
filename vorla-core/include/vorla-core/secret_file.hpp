#pragma once

#include <filesystem>
#include <string_view>

namespace vorla::core {

// Replaces the file at path with text, readable by its owner only: the text
// goes to a new file beside it (created 0600), which is then moved over the
// old one, so a failed or interrupted write leaves the old file whole.
// Throws Error "write {path}" over the operating system's error.
void replace_secret_file(std::filesystem::path const& path, std::string_view text);

}
