#pragma once

#include <vorla-core/file.hpp>

#include <filesystem>
#include <string>
#include <system_error>

namespace vorla::core {

// Error codes of reading a file as text, beyond the operating system's own.
enum class TextFileErrc {
    InvalidUtf8 = 1, // "stream did not contain valid UTF-8"
};

std::error_code make_error_code(TextFileErrc code);

// The whole file as UTF-8 text, read as read_whole_file reads it. Throws
// what that throws, or std::system_error carrying a TextFileErrc.
std::string read_text_file(
    std::filesystem::path const& path, FinalLink link = FinalLink::Follow, std::size_t bound = FILE_READ_BOUND);

}

template <>
struct std::is_error_code_enum<vorla::core::TextFileErrc> : std::true_type {
};
