#pragma once

#include <vorla-core/error.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::core {

// A TOML text that was refused. The message starts with "TOML parse error at
// line {}, column {}" and shows the offending line when the position is known.
class TomlError : public core::Error {
public:
    using core::Error::Error;
};

struct TomlPosition {
    std::uint32_t line = 0;   // from 1
    std::uint32_t column = 0; // from 1

    bool operator==(TomlPosition const&) const = default;
};

// One value of a parsed document; valid while its TomlReader lives.
class TomlValue {
public:
    enum class Kind { String,
        Integer,
        Float,
        Boolean,
        Array,
        Table,
        Date,
        Time,
        DateTime };

    Kind kind() const;
    std::optional<TomlPosition> position() const;
    // The value as a record reader names what it found: `string "x"`,
    // "integer `5`", "sequence", "map"...
    std::string describe() const;

private:
    friend class TomlReader;
    explicit TomlValue(void const* node)
        : m_node(node)
    {
    }
    void const* m_node;
};

// Reads records out of a TOML text with the messages users see:
// "invalid type: {}, expected {}", "invalid value: {}, expected {}",
// "missing field `{}`". Keys no record knows are the caller's to ignore.
class TomlReader {
public:
    // Parses text; throws TomlError on a syntax error or a key given twice.
    explicit TomlReader(std::string text);
    ~TomlReader();
    TomlReader(TomlReader const&) = delete;
    TomlReader& operator=(TomlReader const&) = delete;

    TomlValue root() const;

    using MemberFn = std::function<void(std::string const& key, TomlValue const& value)>;

    // Calls on_member for each key of the table in file order, so the first
    // fault in the file is the one reported; expected is "struct Name".
    void read_table(TomlValue const& value, std::string_view expected, MemberFn const& on_member) const;
    // Where key stands in the text, in the table read by read_table; nullopt
    // when the table does not hold it or the position is not known.
    std::optional<TomlPosition> key_position(TomlValue const& table, std::string_view key) const;
    std::string read_string(TomlValue const& value) const;
    std::uint16_t read_u16(TomlValue const& value) const;
    std::uint64_t read_u64(TomlValue const& value) const;
    std::vector<std::string> read_strings(TomlValue const& value) const;

    [[noreturn]] void missing_field(TomlValue const& table, std::string_view key) const;
    [[noreturn]] void fail(std::optional<TomlPosition> position, std::string_view message) const;

private:
    struct Document;
    std::unique_ptr<Document> m_document;
};

}
