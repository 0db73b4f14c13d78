#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorla::node {

// The file's text, or nothing when there is no such file (the caller's
// defaults apply); any other failure throws "read {path}" over the
// operating system's error.
std::optional<std::string> read_text_file_if_present(std::filesystem::path const& path);

}
