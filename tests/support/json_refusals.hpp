#pragma once

#include <vorla-core/json_error.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::test {

// A JSON text that a reader must refuse, with its error's message and kind.
struct JsonRefusal {
    std::string text;
    std::string message;
    core::JsonError::Kind kind = core::JsonError::Kind::Data;
};

// Gives each case's text to read and checks that read refuses it as the case says.
inline void expect_json_refusals(std::function<void(std::string_view)> const& read, std::vector<JsonRefusal> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            read(c.text);
            ADD_FAILURE() << "accepted";
        } catch (core::JsonError const& error) {
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

}
