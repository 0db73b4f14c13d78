#pragma once

#include <vorla-core/file.hpp>

#include <filesystem>
#include <string>
#include <system_error>

namespace vorla::core {

// Error codes of reading a file as text, beyond the operating system's own.
enum class TextFileErrc {
    InvalidUtf8 = 1, // "stream did not contain valid UTF-8"
    NulInPath,       // "file name contained an unexpected NUL byte"
};

std::error_code make_error_code(TextFileErrc code);

// The whole file as UTF-8 text. Throws std::system_error carrying the
// operating system's code, or a TextFileErrc.
std::string read_text_file(std::filesystem::path const& path, FinalLink link = FinalLink::Follow);

}

template <>
struct std::is_error_code_enum<vorla::core::TextFileErrc> : std::true_type {
};
