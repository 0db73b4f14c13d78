/*
 * Wraps a TOML parser for typed reading with located error messages. TomlReader owns the source
 * text and the parsed table together; a TomlValue is an untyped pointer to a node inside that
 * table, so it is only valid while its reader lives. Each read_* call checks the node's type and
 * range and, on mismatch, calls fail. fail throws a TomlError that quotes the offending line with
 * its number and underlines the token with carets. read_table passes members to a callback in the
 * order they appear in the file.
 */
#include "vorla-core/toml_reader.hpp"

#include "vorla-core/message_text.hpp"

#include <vorla-core/text.hpp>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace vorla::core {

// Both live behind the reader's unique_ptr, so moving the reader leaves the table, and every
// TomlValue pointing into it, in place; the text is kept for quoting lines in errors.
struct TomlReader::Document {
    std::string text;
    toml::table root;
};

namespace {

toml::node const& node_of(void const* node)
{
    // Every m_node is set from a toml::node pointer, so the cast restores its type.
    return *static_cast<toml::node const*>(node);
}

std::optional<TomlPosition> position_of(toml::source_region const& region)
{
    // A node without a known source region has no position, and errors about it get no excerpt.
    if (!region.begin)
        return std::nullopt;
    return TomlPosition { region.begin.line, region.begin.column };
}

std::string_view line_of(std::string_view text, std::uint32_t line)
{
    std::size_t start = 0;
    // Lines are 1-based; if the text has fewer lines, the result is empty.
    for (std::uint32_t current = 1; current < line; ++current) {
        auto const end = text.find('\n', start);
        if (end == std::string_view::npos)
            return {};
        start = end + 1;
    }
    // On the last line with no newline, find gives npos, and substr clamps the length to the end
    // of the text.
    auto line_text = text.substr(start, text.find('\n', start) - start);
    // Drops the carriage return of a CRLF line so the excerpt and the caret columns line up.
    if (!line_text.empty() && line_text.back() == '\r')
        line_text.remove_suffix(1);
    return line_text;
}

std::string error_text(std::string_view text, std::optional<TomlPosition> position, std::uint32_t width,
    std::string_view message)
{
    if (!position)
        return std::string(message);
    auto const number = std::to_string(position->line);
    std::string const gutter(number.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", position->line,
        position->column, gutter, number, line_of(text, position->line), gutter,
        std::string(position->column - 1, ' '), std::string(width, '^'), message);
}

[[noreturn]] void invalid_type(TomlReader const& reader, TomlValue const& value, std::string_view expected)
{
    // fail always throws, which keeps this [[noreturn]].
    reader.fail(value.position(), fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

}

TomlValue::Kind TomlValue::kind() const
{
    switch (node_of(m_node).type()) {
    case toml::node_type::string: return Kind::String;
    case toml::node_type::integer: return Kind::Integer;
    case toml::node_type::floating_point: return Kind::Float;
    case toml::node_type::boolean: return Kind::Boolean;
    case toml::node_type::array: return Kind::Array;
    case toml::node_type::date: return Kind::Date;
    case toml::node_type::time: return Kind::Time;
    case toml::node_type::date_time: return Kind::DateTime;
    // Tables and the none type both report Table; kind never reports an empty node.
    case toml::node_type::table:
    case toml::node_type::none:
        break;
    }
    return Kind::Table;
}

std::optional<TomlPosition> TomlValue::position() const
{
    return position_of(node_of(m_node).source());
}

std::string TomlValue::describe() const
{
    auto const& node = node_of(m_node);
    switch (kind()) {
    case Kind::String: return "string " + quote_for_message(node.as_string()->get());
    case Kind::Integer: return fmt::format("integer `{}`", node.as_integer()->get());
    // float_text keeps a decimal point on whole numbers, so 1.0 reads as `1.0`, not `1`.
    case Kind::Float: return fmt::format("floating point `{}`", core::float_text(node.as_floating_point()->get()));
    case Kind::Boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case Kind::Array: return "sequence";
    case Kind::Table: return "map";
    case Kind::Date: {
        std::ostringstream out;
        out << *node.as_date();
        return fmt::format("date `{}`", out.str());
    }
    case Kind::Time: {
        std::ostringstream out;
        out << *node.as_time();
        return fmt::format("time `{}`", out.str());
    }
    case Kind::DateTime: {
        std::ostringstream out;
        out << *node.as_date_time();
        return fmt::format("datetime `{}`", out.str());
    }
    }
    // Only a Kind outside the enum gets here.
    return "map";
}

TomlReader::TomlReader(std::string text)
    : m_document(std::make_unique<Document>())
{
    m_document->text = std::move(text);
    try {
        // A parse failure becomes a TomlError at the parser's position, so the constructor throws
        // and no reader exists for bad text.
        m_document->root = toml::parse(m_document->text);
    } catch (toml::parse_error const& error) {
        fail(position_of(error.source()), error.description());
    }
}

// Defined here, where Document is complete, as the unique_ptr's deleter needs.
TomlReader::~TomlReader() = default;

TomlValue TomlReader::root() const
{
    return TomlValue(static_cast<toml::node const*>(&m_document->root));
}

void TomlReader::fail(std::optional<TomlPosition> position, std::string_view message) const
{
    std::uint32_t width = 1;
    if (position) {
        // Underline the whole token when the text at the position is a value we know.
        auto const line = line_of(m_document->text, position->line);
        // A position past the end of its line gets a single caret.
        if (position->column - 1 < line.size()) {
            auto const rest = line.substr(position->column - 1);
            // A bare token ends at a blank, a comment, a comma or a closing bracket; with none
            // found, npos is clamped to the rest of the line below.
            auto end = rest.find_first_of(" \t#,]}");
            if (!rest.empty() && (rest[0] == '"' || rest[0] == '\''))
                end = rest.find(rest[0], 1) + 1; // npos + 1 is 0: one caret
            else if (!rest.empty() && rest[0] == '[' && line.find_first_not_of(" \t") == position->column - 1)
                end = rest.find(']') + 1; // a table header
            // At least one caret and never past the end of the line.
            width = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min(end, rest.size())));
        }
    }
    throw TomlError(error_text(m_document->text, position, width, message));
}

void TomlReader::read_table(TomlValue const& value, std::string_view expected, MemberFn const& on_member) const
{
    auto const* table = node_of(value.m_node).as_table();
    if (!table)
        invalid_type(*this, value, expected);

    // Keys are copied with node pointers into the table, so sorting moves no table data.
    std::vector<std::pair<std::string, toml::node const*>> members;
    for (auto const& [key, node] : *table)
        members.emplace_back(std::string(key.str()), &node);
    // toml++ keeps keys sorted; walk them as they stand in the file instead.
    std::stable_sort(members.begin(), members.end(), [](auto const& a, auto const& b) {
        auto const& pa = a.second->source().begin;
        auto const& pb = b.second->source().begin;
        // Ties, such as nodes with no source position, keep the parser's key order because the
        // sort is stable.
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    for (auto const& [key, node] : members)
        on_member(key, TomlValue(node));
}

std::optional<TomlPosition> TomlReader::key_position(TomlValue const& table, std::string_view key) const
{
    auto const* members = node_of(table.m_node).as_table();
    if (!members)
        return std::nullopt;
    auto const found = members->find(key);
    if (found == members->end())
        return std::nullopt;
    // Points at the key itself, not at its value.
    return position_of(found->first.source());
}

std::string TomlReader::read_string(TomlValue const& value) const
{
    auto const* text = node_of(value.m_node).as_string();
    if (!text)
        invalid_type(*this, value, "a string");
    return text->get();
}

std::uint16_t TomlReader::read_u16(TomlValue const& value) const
{
    auto const* integer = node_of(value.m_node).as_integer();
    if (!integer)
        invalid_type(*this, value, "u16");
    auto const number = integer->get();
    // Accepts 0 through 65535: -1 or 70000 fails as an invalid value, not as an invalid type.
    if (number < 0 || number > std::numeric_limits<std::uint16_t>::max())
        fail(value.position(), fmt::format("invalid value: {}, expected u16", value.describe()));
    return static_cast<std::uint16_t>(number);
}

std::uint64_t TomlReader::read_u64(TomlValue const& value) const
{
    auto const* integer = node_of(value.m_node).as_integer();
    if (!integer)
        invalid_type(*this, value, "u64");
    auto const number = integer->get();
    // Every non-negative 64-bit signed integer fits in u64, so only negatives fail.
    if (number < 0)
        fail(value.position(), fmt::format("invalid value: {}, expected u64", value.describe()));
    return static_cast<std::uint64_t>(number);
}

std::vector<std::string> TomlReader::read_strings(TomlValue const& value) const
{
    auto const* array = node_of(value.m_node).as_array();
    if (!array)
        invalid_type(*this, value, "a sequence");
    std::vector<std::string> texts;
    // A non-string element fails at that element's own position, expecting "a string".
    for (auto const& element : *array)
        texts.push_back(read_string(TomlValue(&element)));
    return texts;
}

void TomlReader::missing_field(TomlValue const& table, std::string_view key) const
{
    // The root table has no header to point at.
    auto const position
        = table.m_node == static_cast<void const*>(&m_document->root) ? std::nullopt : table.position();
    // A nullopt position makes error_text return the bare message, with no excerpt.
    fail(position, fmt::format("missing field `{}`", key));
}

}
