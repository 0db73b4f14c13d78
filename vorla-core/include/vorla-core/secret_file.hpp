#pragma once

#include <filesystem>
#include <string_view>

namespace vorla::core {

// Replaces the file at path with text, readable by its owner only, through
// write_file_atomically, so a failed or interrupted write leaves the old
// file whole.
// Throws Error "write {path}" over the operating system's error.
void replace_secret_file(std::filesystem::path const& path, std::string_view text);

}
