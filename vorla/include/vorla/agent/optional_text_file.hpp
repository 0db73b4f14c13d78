#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorla::node {

// The text of a file of the node's state (agent state, credentials), or
// nothing when there is no such file (the caller's defaults apply); any
// other failure throws "read {path}" over its cause. A link in the file's
// place is refused, not followed: the file is replaced, never written
// through a link, so a link there was put by someone else.
std::optional<std::string> read_text_file_if_present(std::filesystem::path const& path);

}
