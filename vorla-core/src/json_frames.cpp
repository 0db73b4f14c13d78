/*
 * Reads JSON into C++ values by handing parse events to frames: a frame gets scalar, begin_object,
 * key, element and end events and writes what it accepts through a reference to its target. Each
 * key or element event returns a child frame for the nested value, so a tree of frames follows the
 * shape of the document. The base JsonFrame refuses any scalar, object or array by default, so a
 * frame takes only the events it overrides. JsonValue pairs a frame factory with a writer lambda.
 * Struct and enum frames check keys and variants, and every refusal is thrown as a JsonError of
 * kind Data.
 */
#include "vorla-core/json_reader.hpp"
#include "vorla-core/message_text.hpp"
#include "vorla-core/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>
#include <type_traits>

namespace vorla::core {

namespace {

// Every refusal in this file ends here, so a failed value never leaves a partly written target
// behind a normal return.
[[noreturn]] void refuse(std::string message)
{
    throw JsonError(JsonError::Kind::Data, std::move(message));
}

// ---- the frames of the scalar kinds ----

class TextFrame final : public JsonFrame {
public:
    explicit TextFrame(std::string& target)
        : m_target(target)
    {
    }
    void scalar(JsonScalar const& value) override
    {
        // Null counts as a wrong type here too, so a text target cannot be left unset by a JSON
        // null.
        if (value.type != JsonScalar::Type::String)
            refuse_json_type(describe_json(value), expected());
        m_target.assign(value.text);
    }

protected:
    std::string expected() const override { return "a string"; }

private:
    std::string& m_target;
};

class BooleanFrame final : public JsonFrame {
public:
    explicit BooleanFrame(bool& target)
        : m_target(target)
    {
    }
    void scalar(JsonScalar const& value) override
    {
        if (value.type != JsonScalar::Type::Boolean)
            refuse_json_type(describe_json(value), expected());
        m_target = value.boolean;
    }

protected:
    std::string expected() const override { return "a boolean"; }

private:
    bool& m_target;
};

// An integer of [min, max]; floats (80.0 included) are of the wrong type.
template <typename T>
class IntegerFrame final : public JsonFrame {
public:
    IntegerFrame(T& target, std::string_view name)
        : m_target(target)
        , m_name(name)
    {
    }

    void scalar(JsonScalar const& value) override
    {
        using Limits = std::numeric_limits<T>;
        switch (value.type) {
        case JsonScalar::Type::Unsigned:
            // The upper bound is checked in 64 bits, so for u8 the value 300 is refused as
            // "invalid value: integer `300`, expected u8".
            if (value.unsigned_value > static_cast<std::uint64_t>(Limits::max()))
                refuse(fmt::format("invalid value: {}, expected {}", describe_json(value), m_name));
            m_target = static_cast<T>(value.unsigned_value);
            return;
        case JsonScalar::Type::Signed:
            // Only the lower bound is checked on this path; for u8 or u16 the minimum is 0, so -1
            // is refused, while for i64 no signed value is below it.
            if (value.signed_value < static_cast<std::int64_t>(Limits::min()))
                refuse(fmt::format("invalid value: {}, expected {}", describe_json(value), m_name));
            m_target = static_cast<T>(value.signed_value);
            return;
        default:
            // Null, booleans, strings and floats all land here, and the message names the integer
            // kind, such as "expected u16".
            refuse_json_type(describe_json(value), expected());
        }
    }

protected:
    std::string expected() const override { return std::string(m_name); }

private:
    T& m_target;
    // A view, which holds as long as the name outlives the frame; the factories below pass string
    // literals.
    std::string_view m_name;
};

class AnyFrame final : public JsonFrame {
public:
    explicit AnyFrame(nlohmann::json& target)
        : m_target(target)
    {
    }

    void scalar(JsonScalar const& value) override
    {
        switch (value.type) {
        // Each scalar kind maps to the matching nlohmann value, so unsigned and signed integers
        // keep their distinction in the result.
        case JsonScalar::Type::Null: m_target = nullptr; return;
        case JsonScalar::Type::Boolean: m_target = value.boolean; return;
        case JsonScalar::Type::Unsigned: m_target = value.unsigned_value; return;
        case JsonScalar::Type::Signed: m_target = value.signed_value; return;
        case JsonScalar::Type::Float: m_target = value.float_value; return;
        case JsonScalar::Type::String: m_target = std::string(value.text); return;
        }
    }
    // Replaces whatever the target held, so an object read over an earlier value starts empty.
    void begin_object() override { m_target = nlohmann::json::object(); }
    // A repeated key's frame writes over the value read before.
    std::unique_ptr<JsonFrame> key(std::string const& name) override { return std::make_unique<AnyFrame>(m_target[name]); }
    void begin_array() override { m_target = nlohmann::json::array(); }
    // The earlier elements are complete, so moving them as the array grows
    // leaves no frame pointing into the old storage.
    std::unique_ptr<JsonFrame> element() override
    {
        // A null placeholder is appended first, and the child frame writes into it through a
        // reference to the new last element.
        m_target.push_back(nullptr);
        return std::make_unique<AnyFrame>(m_target.back());
    }

protected:
    std::string expected() const override { return "any value"; }

private:
    nlohmann::json& m_target;
};

class SkipFrame final : public JsonFrame {
public:
    // SkipFrame accepts every event and hands out further skip frames, so a whole unwanted subtree
    // is read and dropped without a type error.
    void scalar(JsonScalar const&) override { }
    void begin_object() override { }
    std::unique_ptr<JsonFrame> key(std::string const&) override { return json_skip_frame(); }
    void end_object() override { }
    void begin_array() override { }
    std::unique_ptr<JsonFrame> element() override { return json_skip_frame(); }
    void end_array() override { }

protected:
    std::string expected() const override { return "any value"; }
};

}

// Builds the "found" half of error messages; strings are quoted with NUL written as an escape, not
// passed raw.
std::string describe_json(JsonScalar const& value)
{
    switch (value.type) {
    case JsonScalar::Type::Null: return "null";
    case JsonScalar::Type::Boolean: return fmt::format("boolean `{}`", value.boolean);
    case JsonScalar::Type::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case JsonScalar::Type::Signed: return fmt::format("integer `{}`", value.signed_value);
    case JsonScalar::Type::Float: return fmt::format("floating point `{}`", float_text(value.float_value));
    case JsonScalar::Type::String: return "string " + quote_for_message(value.text, NulEscape::Zero);
    }
    // Reached only for a type value outside the listed enumerators.
    return "a value";
}

void refuse_json_type(std::string_view found, std::string_view expected)
{
    refuse(fmt::format("invalid type: {}, expected {}", found, expected));
}

// By default a frame takes no value at all: each event is of the wrong type.
void JsonFrame::scalar(JsonScalar const& value) { refuse_json_type(describe_json(value), expected()); }
// Keys and elements default to skip frames and end events do nothing, so a subclass that overrides
// only begin_object or begin_array ignores the contents it does not claim.
void JsonFrame::begin_object() { refuse_json_type("map", expected()); }
std::unique_ptr<JsonFrame> JsonFrame::key(std::string const&) { return json_skip_frame(); }
void JsonFrame::end_object() { }
void JsonFrame::begin_array() { refuse_json_type("sequence", expected()); }
std::unique_ptr<JsonFrame> JsonFrame::element() { return json_skip_frame(); }
void JsonFrame::end_array() { }

JsonValue<std::string> json_text()
{
    return {
        [](std::string& target) -> std::unique_ptr<JsonFrame> { return std::make_unique<TextFrame>(target); },
        [](JsonWriter& writer, std::string const& value) { writer.string(value); },
    };
}

JsonValue<bool> json_boolean()
{
    return {
        [](bool& target) -> std::unique_ptr<JsonFrame> { return std::make_unique<BooleanFrame>(target); },
        [](JsonWriter& writer, bool value) { writer.boolean(value); },
    };
}

namespace {

template <typename T>
JsonValue<T> json_integer(std::string_view name)
{
    return {
        [name](T& target) -> std::unique_ptr<JsonFrame> { return std::make_unique<IntegerFrame<T>>(target, name); },
        [](JsonWriter& writer, T value) {
            // Chosen at compile time: i64 goes to integer, u8 and u16 to unsigned_integer.
            if constexpr (std::is_signed_v<T>)
                writer.integer(value);
            else
                writer.unsigned_integer(value);
        },
    };
}

}

JsonValue<std::uint8_t> json_u8() { return json_integer<std::uint8_t>("u8"); }
JsonValue<std::uint16_t> json_u16() { return json_integer<std::uint16_t>("u16"); }
JsonValue<std::int64_t> json_i64() { return json_integer<std::int64_t>("i64"); }

std::unique_ptr<JsonFrame> json_skip_frame() { return std::make_unique<SkipFrame>(); }

std::unique_ptr<JsonFrame> json_any_frame(nlohmann::json& target) { return std::make_unique<AnyFrame>(target); }

// Builds a whole nlohmann value from text through one root AnyFrame; any refusal from read_json
// propagates as an exception.
nlohmann::json read_json_value(std::string_view text)
{
    nlohmann::json value;
    AnyFrame root(value);
    read_json(text, root);
    return value;
}

// ---- structs ----

JsonStructFrameBase::JsonStructFrameBase(Layout layout)
    : m_layout(std::move(layout))
    , m_seen(m_layout.keys.size(), false)
{
}

// Names the struct in type errors, for example "invalid type: sequence, expected struct X".
std::string JsonStructFrameBase::expected() const { return fmt::format("struct {}", m_layout.name); }

// Overrides the base refusal, so an object is what a struct frame accepts.
void JsonStructFrameBase::begin_object() { }

std::unique_ptr<JsonFrame> JsonStructFrameBase::key(std::string const& name)
{
    // A linear search over the layout's keys; the index found is the one open_field and m_seen
    // share.
    for (std::size_t i = 0; i < m_layout.keys.size(); ++i) {
        if (m_layout.keys[i] != name)
            continue;
        // The second occurrence is refused before open_field, so a field is never read twice.
        if (m_seen[i])
            refuse(fmt::format("duplicate field `{}`", name));
        m_seen[i] = true;
        return open_field(i);
    }
    // With keys a, b and c, an unknown key x gives "unknown field `x`, expected one of `a`, `b`,
    // `c`"; under any other setting the value is skipped.
    if (m_layout.unknown == JsonUnknownKeys::Refuse) {
        std::string expected;
        auto const& keys = m_layout.keys;
        if (keys.empty())
            expected = "there are no fields";
        else if (keys.size() == 1)
            expected = fmt::format("expected `{}`", keys[0]);
        else if (keys.size() == 2)
            expected = fmt::format("expected `{}` or `{}`", keys[0], keys[1]);
        else
            expected = fmt::format("expected one of `{}`", fmt::join(keys, "`, `"));
        refuse(fmt::format("unknown field `{}`, {}", name, expected));
    }
    return json_skip_frame();
}

void JsonStructFrameBase::end_object()
{
    // Runs when the object closes, so a required field missing anywhere in the object is reported
    // only then; an optional one is passed to fill_missing by index.
    for (std::size_t i = 0; i < m_layout.keys.size(); ++i) {
        if (m_seen[i])
            continue;
        if (m_layout.presence[i] == JsonPresence::Required)
            refuse(fmt::format("missing field `{}`", m_layout.keys[i]));
        fill_missing(i);
    }
}

namespace json_detail {

EnumFrame::EnumFrame(std::string_view name, std::vector<std::string_view> variants, std::function<void(std::size_t)> set)
    : m_name(name)
    , m_variants(std::move(variants))
    , m_set(std::move(set))
{
}

void EnumFrame::scalar(JsonScalar const& value)
{
    if (value.type != JsonScalar::Type::String)
        refuse_json_type(describe_json(value), expected());
    for (std::size_t i = 0; i < m_variants.size(); ++i) {
        // Exact, case-sensitive match; m_set receives the index of the first matching variant.
        if (m_variants[i] == value.text) {
            m_set(i);
            return;
        }
    }
    std::string expected;
    // With variants x and y, an input z gives "unknown variant `z`, expected `x` or `y`".
    if (m_variants.size() == 1)
        expected = fmt::format("expected `{}`", m_variants[0]);
    else if (m_variants.size() == 2)
        expected = fmt::format("expected `{}` or `{}`", m_variants[0], m_variants[1]);
    else
        expected = fmt::format("expected one of `{}`", fmt::join(m_variants, "`, `"));
    refuse(fmt::format("unknown variant `{}`, {}", value.text, expected));
}

std::string EnumFrame::expected() const { return fmt::format("enum {}", m_name); }

}

}
