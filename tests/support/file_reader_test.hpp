#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vorla::test {

// A fixture for the reader of one file: load writes the text as the file
// and reads it back with File::load; refusal is the Error that load throws.
template <typename File, typename Error>
class FileReaderTest : public ::testing::Test {
protected:
    // when_accepted: what refusal gives, after failing the test, for a text that load takes.
    FileReaderTest(std::string const& file_name, Error when_accepted)
        : m_path(m_dir / file_name)
        , m_when_accepted(std::move(when_accepted))
    {
    }

    File load(std::string const& text)
    {
        write_file(m_path, text);
        return File::load(m_path);
    }

    Error refusal(std::string const& text)
    {
        try {
            load(text);
        } catch (Error const& error) {
            return error;
        }
        ADD_FAILURE() << "accepted:\n"
                      << text;
        return m_when_accepted;
    }

    // A text that load must refuse, with its error's message.
    struct Refusal {
        std::string text;
        std::string message;
    };

    // Checks that load refuses each text with an error of this kind and the case's message.
    void expect_refusals(std::vector<Refusal> const& cases, typename Error::Kind kind)
    {
        for (auto const& c : cases) {
            auto const error = refusal(c.text);
            EXPECT_EQ(error.kind(), kind) << c.text;
            EXPECT_EQ(error.message(), c.message) << c.text;
        }
    }

    TempDir m_dir;

private:
    std::filesystem::path m_path;
    Error m_when_accepted;
};

}
