#pragma once

// The one strict JSON reader of the program, and the description that both
// reads and writes a record. A record declares its keys once (JsonStruct):
// the reader walks the text as a stream of events and refuses it at the
// first fault, with serde-style messages followed by " at line L column C"
// (line from 1, column = bytes read on that line); write_json writes the
// same keys in their declared order through JsonWriter.
//
// Rules every record gets: keys in any order; unknown keys skipped with their
// well-formed value (or refused, for a strict struct); a repeated known key
// refused; a missing required key refused; null only where the value kind is
// optional; integers in range, without fraction or exponent; nesting deeper
// than 128 levels refused; only blanks, tabs, CR and LF after the value.

#include "vorla-core/json_error.hpp"
#include "vorla-core/json_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla::core {

// One scalar JSON value as read.
struct JsonScalar {
    enum class Type { Null,
        Boolean,
        Unsigned,
        Signed,
        Float,
        String };

    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string_view text;
    // The value as it stands in the text read: a number's own digits, which
    // the converted value may have rounded.
    std::string_view written;
};

// What was found, in the reader's words: "null", "boolean `true`",
// "integer `5`", "floating point `80.5`", "string \"x\"".
std::string describe_json(JsonScalar const& value);

// Throws the Data refusal "invalid type: {found}, expected {expected}".
[[noreturn]] void refuse_json_type(std::string_view found, std::string_view expected);

// Reads one JSON value into its target. The reader hands each event of the
// value to its frame; a frame refuses by throwing JsonError (kind Data, no
// position: the reader adds it).
class JsonFrame {
public:
    virtual ~JsonFrame() = default;

    virtual void scalar(JsonScalar const& value);
    virtual void begin_object();
    // The frame for the value of this key (after begin_object was accepted).
    virtual std::unique_ptr<JsonFrame> key(std::string const& name);
    virtual void end_object();
    virtual void begin_array();
    // The frame for the next element (after begin_array was accepted).
    virtual std::unique_ptr<JsonFrame> element();
    virtual void end_array();

protected:
    // What this frame reads, for "expected {}": "a string", "u16", "struct X".
    virtual std::string expected() const = 0;
};

// How a T is read (the frame that fills the target) and written.
template <typename T>
struct JsonValue {
    std::function<std::unique_ptr<JsonFrame>(T&)> read;
    std::function<void(JsonWriter&, T const&)> write;
};

JsonValue<std::string> json_text();
JsonValue<bool> json_boolean();
JsonValue<std::uint8_t> json_u8();
JsonValue<std::uint16_t> json_u16();
JsonValue<std::int64_t> json_i64();

// Frame for a value that is skipped, whatever it is.
std::unique_ptr<JsonFrame> json_skip_frame();

// Frame that builds any value into target as nlohmann::json: the last of a
// repeated key wins, integers stay integers when they fit 64 bits.
std::unique_ptr<JsonFrame> json_any_frame(nlohmann::json& target);

// A value that may be null; null leaves it unset and is written for unset.
template <typename T>
JsonValue<std::optional<T>> json_optional(JsonValue<T> inner);

// A JSON array of values, in order; null refused.
template <typename T>
JsonValue<std::vector<T>> json_list(JsonValue<T> element);

// A string naming one of a fixed set of values, each named by text
// ("unknown variant" otherwise).
template <typename E>
JsonValue<E> json_enum(std::string name, std::vector<E> values, std::string_view (*text)(E));

enum class JsonPresence { Required,
    MayBeMissing };
enum class JsonUnknownKeys { Skip,
    Refuse };

// The keys of one record, in their declared order: the order in which they
// are written and in which missing keys are reported.
template <typename Record>
class JsonStruct {
public:
    struct Field {
        std::string name;
        JsonPresence presence;
        std::function<std::unique_ptr<JsonFrame>(Record&)> open;
        std::function<void(Record&)> when_missing;
        std::function<void(JsonWriter&, Record const&)> write; // the key and its value
    };

    JsonStruct(std::string name, JsonUnknownKeys unknown, std::vector<Field> fields)
        : m_name(std::move(name))
        , m_unknown(unknown)
        , m_fields(std::move(fields))
    {
    }

    template <typename T>
    static Field required(std::string name, T Record::*member, JsonValue<T> value)
    {
        return Field { name, JsonPresence::Required, opener(member, value), {}, writer(name, member, value) };
    }

    // A key that may be missing, taking fallback then.
    template <typename T>
    static Field may_be_missing(std::string name, T Record::*member, JsonValue<T> value, T fallback = T {})
    {
        return Field { name, JsonPresence::MayBeMissing, opener(member, value),
            [member, fallback](Record& r) { r.*member = fallback; }, writer(name, member, value) };
    }

    // An optional value whose key is left out, not written as null, when it
    // is unset; a missing key reads as unset, null is refused.
    template <typename T>
    static Field left_out_when_unset(std::string name, std::optional<T> Record::*member, JsonValue<T> value)
    {
        return Field { name, JsonPresence::MayBeMissing,
            [member, value](Record& r) { return value.read((r.*member).emplace()); },
            [member](Record& r) { (r.*member).reset(); },
            [name, member, value](JsonWriter& writer, Record const& r) {
                if (r.*member) {
                    writer.key(name);
                    value.write(writer, *(r.*member));
                }
            } };
    }

    std::string const& name() const { return m_name; }
    JsonUnknownKeys unknown_keys() const { return m_unknown; }
    std::vector<Field> const& fields() const { return m_fields; }

private:
    template <typename T>
    static auto opener(T Record::*member, JsonValue<T> const& value)
    {
        return [member, read = value.read](Record& r) { return read(r.*member); };
    }

    template <typename T>
    static auto writer(std::string const& name, T Record::*member, JsonValue<T> const& value)
    {
        return [name, member, write = value.write](JsonWriter& out, Record const& r) {
            out.key(name);
            write(out, r.*member);
        };
    }

    std::string m_name;
    JsonUnknownKeys m_unknown;
    std::vector<Field> m_fields;
};

// The record-independent part of reading a struct: seen keys, duplicates,
// unknown keys, missing keys.
class JsonStructFrameBase : public JsonFrame {
public:
    struct Layout {
        std::string_view name;
        JsonUnknownKeys unknown;
        std::vector<std::string_view> keys;
        std::vector<JsonPresence> presence;
    };

    explicit JsonStructFrameBase(Layout layout);

    void begin_object() override;
    std::unique_ptr<JsonFrame> key(std::string const& name) override;
    void end_object() override;

protected:
    std::string expected() const override;
    virtual std::unique_ptr<JsonFrame> open_field(std::size_t index) = 0;
    virtual void fill_missing(std::size_t index) = 0;

private:
    Layout m_layout;
    std::vector<bool> m_seen;
};

template <typename Record>
class JsonStructFrame final : public JsonStructFrameBase {
public:
    JsonStructFrame(JsonStruct<Record> const& schema, Record& record)
        : JsonStructFrameBase(layout_of(schema))
        , m_schema(schema)
        , m_record(record)
    {
    }

protected:
    std::unique_ptr<JsonFrame> open_field(std::size_t index) override
    {
        return m_schema.fields()[index].open(m_record);
    }

    void fill_missing(std::size_t index) override { m_schema.fields()[index].when_missing(m_record); }

private:
    static Layout layout_of(JsonStruct<Record> const& schema)
    {
        Layout layout { schema.name(), schema.unknown_keys(), {}, {} };
        for (auto const& field : schema.fields()) {
            layout.keys.push_back(field.name);
            layout.presence.push_back(field.presence);
        }
        return layout;
    }

    JsonStruct<Record> const& m_schema;
    Record& m_record;
};

// Writes record as one object, its keys in the schema's order.
template <typename Record>
void write_json(JsonWriter& writer, Record const& record, JsonStruct<Record> const& schema)
{
    writer.begin_object();
    for (auto const& field : schema.fields())
        field.write(writer, record);
    writer.end_object();
}

// The JSON text of record. Cannot fail: every value has a JSON form.
template <typename Record>
std::string write_json(Record const& record, JsonStruct<Record> const& schema, JsonLayout layout)
{
    JsonWriter writer(layout);
    write_json(writer, record, schema);
    return writer.take();
}

// A nested record; the schema must outlive every read and write.
template <typename Record>
JsonValue<Record> json_record(JsonStruct<Record> const& schema)
{
    return {
        [&schema](Record& record) -> std::unique_ptr<JsonFrame> {
            return std::make_unique<JsonStructFrame<Record>>(schema, record);
        },
        [&schema](JsonWriter& writer, Record const& record) { write_json(writer, record, schema); },
    };
}

// Reads the whole text as one value through root; throws JsonError.
void read_json(std::string_view text, JsonFrame& root);

// A value of good JSON that no reader here holds: a number beyond the range
// of a double, or a text with an escape of a lone surrogate ("\ud800").
struct JsonUntakable {
    enum class Kind { NumberOutOfRange,
        LoneSurrogate };
    Kind kind;
    std::string_view written; // the number, or the text's first lone escape
};

// Reads as read_json does, but a value that cannot be taken is no fault of
// the text: `untakable` hears of it as the frame is handed a stand-in (the
// infinity of the number's sign; the text with U+FFFD for each lone escape),
// so that the caller can refuse what holds it and still read the rest.
void read_json(std::string_view text, JsonFrame& root, std::function<void(JsonUntakable const&)> const& untakable);

// Reads the whole text as any one value; throws JsonError.
nlohmann::json read_json_value(std::string_view text);

// Reads the whole text as one record of schema; throws JsonError.
template <typename Record>
Record read_json(std::string_view text, JsonStruct<Record> const& schema)
{
    Record record {};
    JsonStructFrame<Record> root(schema, record);
    read_json(text, root);
    return record;
}

// ---- templates of the value kinds ----

namespace json_detail {

template <typename T>
class OptionalFrame final : public JsonFrame {
public:
    OptionalFrame(std::optional<T>& target, JsonValue<T> const& inner)
        : m_target(target)
        , m_inner_value(inner)
    {
    }

    void scalar(JsonScalar const& value) override
    {
        if (value.type == JsonScalar::Type::Null) {
            m_target.reset();
            return;
        }
        open()->scalar(value);
    }
    void begin_object() override { open()->begin_object(); }
    std::unique_ptr<JsonFrame> key(std::string const& name) override { return m_inner->key(name); }
    void end_object() override { m_inner->end_object(); }
    void begin_array() override { open()->begin_array(); }
    std::unique_ptr<JsonFrame> element() override { return m_inner->element(); }
    void end_array() override { m_inner->end_array(); }

protected:
    std::string expected() const override { return "option"; }

private:
    JsonFrame* open()
    {
        m_target.emplace();
        m_inner = m_inner_value.read(*m_target);
        return m_inner.get();
    }

    std::optional<T>& m_target;
    JsonValue<T> const& m_inner_value;
    std::unique_ptr<JsonFrame> m_inner;
};

template <typename T>
class ListFrame final : public JsonFrame {
public:
    ListFrame(std::vector<T>& target, JsonValue<T> const& element)
        : m_target(target)
        , m_element(element)
    {
    }

    void begin_array() override { m_target.clear(); }
    // Earlier elements are complete when the next one starts, so growing the
    // vector invalidates no frame still in use.
    std::unique_ptr<JsonFrame> element() override { return m_element.read(m_target.emplace_back()); }
    void end_array() override { }

protected:
    std::string expected() const override { return "a sequence"; }

private:
    std::vector<T>& m_target;
    JsonValue<T> const& m_element;
};

// Matches a string against the variant names; sets the index found.
class EnumFrame final : public JsonFrame {
public:
    EnumFrame(std::string_view name, std::vector<std::string_view> variants, std::function<void(std::size_t)> set);

    void scalar(JsonScalar const& value) override;

protected:
    std::string expected() const override;

private:
    std::string_view m_name;
    std::vector<std::string_view> m_variants;
    std::function<void(std::size_t)> m_set;
};

}

namespace json_detail {

// A value made of inner ones (an optional, a list): Frame reads it with
// inner; write(writer, inner, value) writes it.
template <template <typename> class Frame, typename Outer, typename T, typename Write>
JsonValue<Outer> json_around(JsonValue<T> inner, Write write)
{
    auto shared = std::make_shared<JsonValue<T>>(std::move(inner));
    return {
        [shared](Outer& target) -> std::unique_ptr<JsonFrame> { return std::make_unique<Frame<T>>(target, *shared); },
        [shared, write](JsonWriter& writer, Outer const& value) { write(writer, *shared, value); },
    };
}

}

template <typename T>
JsonValue<std::optional<T>> json_optional(JsonValue<T> inner)
{
    return json_detail::json_around<json_detail::OptionalFrame, std::optional<T>>(std::move(inner),
        [](JsonWriter& writer, JsonValue<T> const& element, std::optional<T> const& value) {
            if (value)
                element.write(writer, *value);
            else
                writer.null();
        });
}

template <typename T>
JsonValue<std::vector<T>> json_list(JsonValue<T> element)
{
    return json_detail::json_around<json_detail::ListFrame, std::vector<T>>(std::move(element),
        [](JsonWriter& writer, JsonValue<T> const& inner, std::vector<T> const& values) {
            writer.begin_array();
            for (auto const& value : values)
                inner.write(writer, value);
            writer.end_array();
        });
}

template <typename E>
JsonValue<E> json_enum(std::string name, std::vector<E> values, std::string_view (*text)(E))
{
    auto shared = std::make_shared<std::pair<std::string, std::vector<E>>>(std::move(name), std::move(values));
    return {
        [shared, text](E& target) -> std::unique_ptr<JsonFrame> {
            std::vector<std::string_view> names;
            for (E value : shared->second)
                names.push_back(text(value));
            return std::make_unique<json_detail::EnumFrame>(shared->first, std::move(names),
                [shared, &target](std::size_t index) { target = shared->second[index]; });
        },
        [text](JsonWriter& writer, E value) { writer.string(text(value)); },
    };
}

}
