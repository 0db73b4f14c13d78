#pragma once

// The one JSON writer: values in the order they are given, compact (no blank
// anywhere) or pretty (two spaces per level, "key": value, no line feed at
// the end). Strings keep every character as UTF-8 but for the quote, the
// backslash and the control characters (\b \t \n \f \r, else \u00xx);
// bytes that are not UTF-8 become U+FFFD, so writing never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::core {

enum class JsonLayout { Compact,
    Pretty };

class JsonWriter {
public:
    explicit JsonWriter(JsonLayout layout = JsonLayout::Compact);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void optional_string(std::optional<std::string> const& text);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void boolean(bool value);
    void null();

    std::string const& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void line_break();

    JsonLayout m_layout;
    std::string m_out;
    std::vector<std::size_t> m_counts; // members written per open container
    bool m_after_key = false;
};

// A JSON string literal of text, with the writer's escapes.
std::string json_quote(std::string_view text);

}
