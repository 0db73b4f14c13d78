/*
 * Builds JSON text in a buffer from a stream of calls that open and close containers, name keys
 * and write scalars. m_counts holds one value count per open container: before_value uses it to
 * put a comma before every value but the first and, in the pretty layout, a line break indented
 * two spaces per open level. m_after_key makes the value that follows a key skip both, since the
 * key already took its place. Each begin must be matched by its end, and each object member needs
 * a key before its value.
 */
#include "vorla-core/json_writer.hpp"
#include "vorla-core/backslash_escapes.hpp"
#include "vorla-core/utf8.hpp"

#include <fmt/format.h>

namespace vorla::core {

std::string json_quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        char const c = text.front();
        if (!append_short_escape(out, c, ShortEscapes::WithBackspaceAndFormFeed)) {
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            } else if (auto const character = decode_utf8(text)) {
                out.append(text.substr(0, character->length));
                text.remove_prefix(character->length);
                continue;
            } else {
                out += "\xEF\xBF\xBD"; // each byte of an ill-formed sequence
            }
        }
        text.remove_prefix(1);
    }
    out += '"';
    return out;
}

JsonWriter::JsonWriter(JsonLayout layout)
    : m_layout(layout)
{
}

void JsonWriter::line_break()
{
    m_out += '\n';
    m_out.append(m_counts.size() * 2, ' ');
}

void JsonWriter::before_value()
{
    // The key already wrote the comma or line break and counted this member, so the value follows
    // on the same line.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    // A top-level value has no container, so it gets no separator.
    if (m_counts.empty())
        return;
    // The post-increment counts this value; only a count that was already above zero adds a comma,
    // so the third element sees 2 and is preceded by one.
    if (m_counts.back()++ > 0)
        m_out += ',';
    if (m_layout == JsonLayout::Pretty)
        line_break();
}

void JsonWriter::open(char bracket)
{
    before_value();
    m_out += bracket;
    m_counts.push_back(0);
}

void JsonWriter::close(char bracket)
{
    std::size_t const count = m_counts.back();
    m_counts.pop_back();
    // An empty container stays "{}" or "[]" on one line; the break comes after the pop, so the
    // closing bracket is indented at its parent's level.
    if (m_layout == JsonLayout::Pretty && count > 0)
        line_break();
    m_out += bracket;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name)
{
    before_value();
    m_out += json_quote(name);
    m_out += m_layout == JsonLayout::Pretty ? ": " : ":";
    m_after_key = true;
}

void JsonWriter::string(std::string_view text)
{
    before_value();
    m_out += json_quote(text);
}

void JsonWriter::optional_string(std::optional<std::string> const& text)
{
    if (text)
        string(*text);
    else
        null();
}

void JsonWriter::integer(std::int64_t value)
{
    before_value();
    m_out += fmt::format("{}", value);
}

void JsonWriter::unsigned_integer(std::uint64_t value)
{
    before_value();
    m_out += fmt::format("{}", value);
}

void JsonWriter::boolean(bool value)
{
    before_value();
    m_out += value ? "true" : "false";
}

void JsonWriter::null()
{
    before_value();
    m_out += "null";
}

}
