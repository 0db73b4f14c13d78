/*
 * Turns each fuzz input into a real file in a temporary directory, one per process, and hands its
 * path to a reader, swallowing only core::Error. work_dir makes the directory on first call and
 * registers its removal at exit; read_as_file writes through write_bytes, whose "wb" open
 * truncates, so each run overwrites the same name.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vorla::fuzz {

std::filesystem::path work_dir()
{
    // Never destroyed: the exit handler that removes it runs after statics die.
    static auto const* dir = [] {
        std::string name = (std::filesystem::temp_directory_path() / "vorla-fuzz-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so name must be a writable buffer.
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("cannot make the fuzzing directory");
        auto* made = new std::filesystem::path(name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(work_dir(), ignored);
        });
        return made;
    }();
    return *dir;
}

void write_bytes(std::filesystem::path const& path, std::uint8_t const* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
    // Empty input still leaves an empty file.
    if (size)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
}

void read_as_file(std::uint8_t const* data, std::size_t size, std::filesystem::path const& name,
    std::function<void(std::filesystem::path const&)> const& read)
{
    auto const path = work_dir() / name;
    write_bytes(path, data, size);
    try {
        read(path);
    } catch (core::Error const&) {
    }
}

}
