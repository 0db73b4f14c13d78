#include "vorla-core/json_writer.hpp"

#include <fmt/format.h>

namespace vorla::core {

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, 0 if none.
std::size_t utf8_sequence(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char const lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F))
            return 0; // overlong, or a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

}

std::string json_quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        char const c = text.front();
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            } else if (std::size_t length = utf8_sequence(text); length > 0) {
                out.append(text.substr(0, length));
                text.remove_prefix(length);
                continue;
            } else {
                out += "\xEF\xBF\xBD";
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
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_counts.empty())
        return;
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
