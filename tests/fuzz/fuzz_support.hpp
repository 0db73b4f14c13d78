#pragma once

// What the file-reading targets share: the input as the bytes of a real file.

#include <vorla-core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace vorla::fuzz {

// A private directory of this process, made on first use.
std::filesystem::path work_dir();

// Replaces the file at path with exactly these bytes.
void write_bytes(std::filesystem::path const& path, std::uint8_t const* data, std::size_t size);

// One run of a file reader: the input becomes the file at work_dir()/name and
// read takes it. A refusal (core::Error) is a fine outcome; a crash, a sanitizer
// report or any other exception is a finding.
void read_as_file(std::uint8_t const* data, std::size_t size, std::filesystem::path const& name,
    std::function<void(std::filesystem::path const&)> const& read);

inline std::string_view as_text(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

}
