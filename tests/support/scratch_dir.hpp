#pragma once

// Header-only, so that the benchmarks take it without the test libraries.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorla::test {

// A fresh directory <prefix>-XXXXXX under parent, removed with everything
// in it when the object goes.
class ScratchDir {
public:
    ScratchDir(std::filesystem::path const& parent, std::string_view prefix)
    {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp " + pattern + " failed");
        m_path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

}
