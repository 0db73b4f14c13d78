#include "vorla-core/json_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace vorla::core {

namespace {

constexpr std::size_t max_depth = 128;

// How far the parser has read; shared by the copies of the iterator that
// nlohmann keeps.
struct Cursor {
    std::string_view text;
    std::size_t offset = 0;
    bool reached_end = false; // the parser asked for a byte past the end
};

// Counts the bytes that the parser takes.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    CountingIterator() = default;
    CountingIterator(Cursor* cursor, bool is_end)
        : m_cursor(cursor)
        , m_is_end(is_end)
    {
    }

    char const& operator*() const { return m_cursor->text[m_cursor->offset]; }
    CountingIterator& operator++()
    {
        ++m_cursor->offset;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(CountingIterator const& a, CountingIterator const& b)
    {
        if (a.m_is_end == b.m_is_end)
            return true;
        Cursor* cursor = a.m_is_end ? b.m_cursor : a.m_cursor;
        bool const at_end = cursor->offset >= cursor->text.size();
        if (at_end)
            cursor->reached_end = true;
        return at_end;
    }

private:
    Cursor* m_cursor = nullptr;
    bool m_is_end = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A token of the text whose value cannot be taken.
struct UntakableToken {
    std::size_t start;
    std::size_t end;
    JsonUntakable what;
};

// The untakable tokens of a text, and a copy of it in which each is made a
// value that can be taken, of the same grammar and length, so that the
// parser reads on past it and every offset stays the text's.
struct StandIns {
    std::string text; // empty when there are none
    std::vector<UntakableToken> tokens;
};

bool is_hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return false;
    for (std::size_t i = at; i < at + 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

unsigned hex4(std::string_view text, std::size_t at)
{
    return static_cast<unsigned>(std::strtoul(std::string(text.substr(at, 4)).c_str(), nullptr, 16));
}

bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token)
{
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t const from = i;
        while (i < token.size() && is_digit(token[i]))
            ++i;
        return i > from;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < token.size() && token[i] == '.' && (++i, !digits()))
        return false;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == token.size();
}

// Whether a well-formed number lies beyond the range of a double, as the
// parser finds it. Without an exponent only a long one can.
bool overflows(std::string_view number)
{
    if (number.find_first_of("eE") == std::string_view::npos && number.size() <= std::numeric_limits<double>::max_exponent10)
        return false;
    return std::isinf(std::strtod(std::string(number).c_str(), nullptr));
}

StandIns find_untakable(std::string_view text)
{
    StandIns found;
    auto patch = [&](std::size_t at, std::string_view bytes) {
        if (found.text.empty())
            found.text.assign(text);
        found.text.replace(at, bytes.size(), bytes);
    };
    auto const is_high = [](unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    auto const is_low = [](unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            std::size_t const start = i++;
            std::optional<std::string_view> lone;
            while (i < text.size() && text[i] != '"') {
                if (text[i] != '\\') {
                    ++i;
                    continue;
                }
                if (i + 1 >= text.size() || text[i + 1] != 'u' || !is_hex4(text, i + 2)) {
                    i += 2; // an escape of one character, or one the parser refuses
                    continue;
                }
                unsigned const unit = hex4(text, i + 2);
                if (is_high(unit) && text.substr(i + 6, 2) == "\\u" && is_hex4(text, i + 8) && is_low(hex4(text, i + 8))) {
                    i += 12;
                    continue;
                }
                if (is_high(unit) || is_low(unit)) {
                    if (!lone)
                        lone = text.substr(i, 6);
                    patch(i + 2, "fffd");
                }
                i += 6;
            }
            if (i < text.size()) {
                ++i;
                if (lone)
                    found.tokens.push_back({ start, i, { JsonUntakable::Kind::LoneSurrogate, *lone } });
            }
            continue;
        }
        if (text[i] == '-' || is_digit(text[i])) {
            std::size_t const start = i;
            while (i < text.size() && is_number_byte(text[i]))
                ++i;
            auto const number = text.substr(start, i - start);
            if (is_json_number(number) && overflows(number)) {
                // Zero and blanks: still a number followed by white space.
                patch(start, "0" + std::string(number.size() - 1, ' '));
                found.tokens.push_back({ start, i, { JsonUntakable::Kind::NumberOutOfRange, number } });
            }
            continue;
        }
        ++i;
    }
    return found;
}

struct Failure {
    JsonError::Kind kind;
    std::string message;
    std::size_t offset; // bytes read when the fault was seen
};

// Turns nlohmann's events into frame calls, keeping the stack of open
// containers and the position of each event.
class Driver {
public:
    using json = nlohmann::json;

    using Sink = std::function<void(JsonUntakable const&)>;

    Driver(Cursor& cursor, std::string_view text, JsonFrame& root, std::vector<UntakableToken> const& untakable,
        Sink const* sink)
        : m_cursor(cursor)
        , m_text(text)
        , m_root(root)
        , m_untakable(untakable)
        , m_sink(sink)
    {
    }

    bool null() { return on_scalar(JsonScalar {}, token_end()); }
    bool boolean(bool value)
    {
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Boolean;
        scalar.boolean = value;
        return on_scalar(scalar, token_end());
    }
    bool number_integer(std::int64_t value)
    {
        // Non-negative integers arrive as unsigned; a signed zero was "-0",
        // which is read as the float -0.0.
        if (value == 0)
            return number_float(-0.0, {});
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Signed;
        scalar.signed_value = value;
        return on_scalar(scalar, number_end());
    }
    bool number_unsigned(std::uint64_t value)
    {
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Unsigned;
        scalar.unsigned_value = value;
        return on_scalar(scalar, number_end());
    }
    bool number_float(double value, std::string const&)
    {
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Float;
        scalar.float_value = value;
        return on_scalar(scalar, number_end());
    }
    bool string(std::string& value)
    {
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::String;
        scalar.text = value;
        return on_scalar(scalar, token_end());
    }
    bool binary(json::binary_t&) { return fail(JsonError::Kind::Syntax, "expected value", token_end()); }

    bool start_object(std::size_t) { return open(Container::Object); }
    bool start_array(std::size_t) { return open(Container::Array); }

    bool key(std::string& name)
    {
        std::size_t const at = token_end();
        auto const* untakable = untakable_at(at - written_until(at).size());
        return guarded(at, [&] {
            m_stack.back().pending = m_stack.back().frame->key(name);
            if (untakable)
                (*m_sink)(untakable->what);
        });
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, std::string const& last_token, nlohmann::detail::exception const& error)
    {
        syntax_error(last_token, error.what());
        return false;
    }

    std::optional<Failure> const& failure() const { return m_failure; }

private:
    enum class Container { Object,
        Array };

    struct Level {
        Container container;
        std::unique_ptr<JsonFrame> owned; // null for the root
        JsonFrame* frame;
        std::unique_ptr<JsonFrame> pending; // the frame for the value of the last key
        std::size_t elements = 0;
    };

    std::size_t token_end() const { return m_cursor.offset; }
    // The parser reads one byte past a number unless the text ended there.
    std::size_t number_end() const { return m_cursor.reached_end ? m_cursor.offset : m_cursor.offset - 1; }

    template <typename F>
    bool guarded(std::size_t at, F&& step)
    {
        try {
            step();
        } catch (JsonError const& refusal) {
            return fail(refusal.kind(), refusal.message(), at);
        }
        m_last_end = at;
        return true;
    }

    bool fail(JsonError::Kind kind, std::string message, std::size_t at)
    {
        m_failure = Failure { kind, std::move(message), at };
        return false;
    }

    // The frame for the value that starts now, and its owner.
    std::pair<JsonFrame*, std::unique_ptr<JsonFrame>> next_frame()
    {
        if (m_stack.empty())
            return { &m_root, nullptr };
        Level& top = m_stack.back();
        if (top.container == Container::Array) {
            ++top.elements;
            auto frame = top.frame->element();
            JsonFrame* raw = frame.get();
            return { raw, std::move(frame) };
        }
        JsonFrame* raw = top.pending.get();
        return { raw, std::move(top.pending) };
    }

    // The text of the scalar that ends at end: what follows the last event,
    // less the blanks and the separator before the value.
    std::string_view written_until(std::size_t end) const
    {
        auto const text = m_text;
        std::size_t i = m_last_end;
        while (i < end && is_blank(text[i]))
            ++i;
        if (i < end && (text[i] == ':' || text[i] == ','))
            for (++i; i < end && is_blank(text[i]); ++i) { }
        return text.substr(i, end - i);
    }

    // The untakable token that starts at offset, if one does.
    UntakableToken const* untakable_at(std::size_t offset)
    {
        while (m_next_untakable < m_untakable.size() && m_untakable[m_next_untakable].start < offset)
            ++m_next_untakable;
        if (m_next_untakable < m_untakable.size() && m_untakable[m_next_untakable].start == offset)
            return &m_untakable[m_next_untakable++];
        return nullptr;
    }

    bool on_scalar(JsonScalar value, std::size_t at)
    {
        value.written = written_until(at);
        auto const* untakable = untakable_at(at - value.written.size());
        if (untakable) {
            // The parser read the stand-in; the frame gets the value as written.
            at = untakable->end;
            value.written = m_text.substr(untakable->start, at - untakable->start);
            if (untakable->what.kind == JsonUntakable::Kind::NumberOutOfRange) {
                value.type = JsonScalar::Type::Float;
                value.float_value = value.written.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
            }
        }
        return guarded(at, [&] {
            auto [frame, owned] = next_frame();
            if (untakable)
                (*m_sink)(untakable->what);
            frame->scalar(value);
        });
    }

    bool open(Container container)
    {
        std::size_t const at = token_end();
        std::pair<JsonFrame*, std::unique_ptr<JsonFrame>> next;
        // A container of the wrong type is reported before its opening bracket.
        if (!guarded(at - 1, [&] {
                next = next_frame();
                if (container == Container::Object)
                    next.first->begin_object();
                else
                    next.first->begin_array();
            }))
            return false;
        if (m_stack.size() >= max_depth)
            return fail(JsonError::Kind::Syntax, "recursion limit exceeded", at);
        m_stack.push_back(Level { container, std::move(next.second), next.first, nullptr, 0 });
        m_last_end = at;
        return true;
    }

    bool close()
    {
        std::size_t const at = token_end();
        if (!guarded(at, [&] {
                Level& top = m_stack.back();
                if (top.container == Container::Object)
                    top.frame->end_object();
                else
                    top.frame->end_array();
            }))
            return false;
        m_stack.pop_back();
        return true;
    }

    // Where the token that the parser did not expect starts, as a position
    // that includes its first byte; the separator before it is not an event,
    // so it is stepped over when the parser wanted a value or a key.
    std::size_t unexpected_token_at(bool after_separator) const
    {
        auto const text = m_cursor.text;
        std::size_t i = m_last_end;
        while (i < text.size() && is_blank(text[i]))
            ++i;
        if (after_separator && i < text.size() && (text[i] == ':' || text[i] == ','))
            for (++i; i < text.size() && is_blank(text[i]); ++i) { }
        return i < text.size() ? i + 1 : text.size();
    }

    void syntax_error(std::string const& last_token, std::string_view what)
    {
        auto const size = m_cursor.text.size();
        std::size_t const read = std::min(m_cursor.offset, size);
        bool const at_end = m_cursor.reached_end;
        auto const has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        // The parser's token text runs on from the last string, number or
        // literal, so a bracket it did not expect is its last byte.
        auto const closes_with = [&](char bracket) { return !last_token.empty() && last_token.back() == bracket; };

        if (has("number overflow")) {
            fail(JsonError::Kind::Syntax, "number out of range", read);
            return;
        }

        std::string_view context;
        if (auto start = what.find("while parsing "); start != std::string_view::npos) {
            start += 14;
            context = what.substr(start, what.find(" -", start) - start);
        }
        bool const in_array = !m_stack.empty() && m_stack.back().container == Container::Array;
        std::size_t const elements = in_array ? m_stack.back().elements : 0;

        std::string message;
        std::size_t at = read;
        if (has("; last read:")) {
            // The lexer stopped inside a token, at the byte it could not take.
            if (has("invalid string")) {
                if (at_end)
                    message = "EOF while parsing a string";
                else if (has("control character"))
                    message = "control character (\\u0000-\\u001F) found while parsing a string";
                else if (has("ill-formed UTF-8") || has("must follow U+D800"))
                    message = "invalid unicode code point";
                else if (has("must be followed by U+DC00"))
                    message = "lone leading surrogate in hex escape";
                else
                    message = "invalid escape";
            } else if (at_end) {
                message = "EOF while parsing a value";
            } else if (has("invalid number")) {
                message = "invalid number";
            } else {
                // A token that cannot start here: reported at its first byte.
                at = unexpected_token_at(context == "object key" || context == "value");
                char const first = at > 0 && at <= size ? m_cursor.text[at - 1] : '\0';
                if (context == "object key")
                    message = "key must be a string";
                else if (context == "object separator")
                    message = "expected `:`";
                else if (context == "object")
                    message = "expected `,` or `}`";
                else if (context == "array")
                    message = "expected `,` or `]`";
                else if (first == 't' || first == 'f' || first == 'n') {
                    // A misspelt literal is reported where the spelling broke.
                    message = "expected ident";
                    at = read;
                } else
                    message = "expected value";
            }
        } else if (at_end) {
            at = size;
            if (context == "array" || (context == "value" && in_array && elements == 0))
                message = "EOF while parsing a list";
            else if (context == "value")
                message = "EOF while parsing a value";
            else
                message = "EOF while parsing an object";
        } else if (context == "object key") {
            at = unexpected_token_at(true);
            message = closes_with('}') ? "trailing comma" : "key must be a string";
        } else if (context == "object separator") {
            at = unexpected_token_at(false);
            message = "expected `:`";
        } else if (context == "object") {
            at = unexpected_token_at(false);
            message = "expected `,` or `}`";
        } else if (context == "array") {
            at = unexpected_token_at(false);
            message = "expected `,` or `]`";
        } else {
            at = unexpected_token_at(true);
            message = closes_with(']') && in_array && elements > 0 ? "trailing comma" : "expected value";
        }
        fail(JsonError::Kind::Syntax, std::move(message), at);
    }

    Cursor& m_cursor;
    std::string_view m_text; // as given, where the parser may read stand-ins
    JsonFrame& m_root;
    std::vector<UntakableToken> const& m_untakable;
    std::size_t m_next_untakable = 0;
    Sink const* m_sink;
    std::vector<Level> m_stack;
    std::size_t m_last_end = 0;
    std::optional<Failure> m_failure;
};

// Line from 1 and column as bytes read on that line, for offset bytes read.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset)
{
    auto const read = text.substr(0, offset);
    auto const last_line_feed = read.rfind('\n');
    std::size_t const line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i)
        if (text[i] == '\n')
            ++line;
    return { line, offset - line_start };
}

[[noreturn]] void throw_at(std::string_view text, Failure const& failure)
{
    auto [line, column] = position_of(text, failure.offset);
    throw JsonError(failure.kind, fmt::format("{} at line {} column {}", failure.message, line, column));
}

}

namespace {

void read_through(std::string_view text, JsonFrame& root, StandIns const& stand_ins, Driver::Sink const* sink)
{
    Cursor cursor { stand_ins.text.empty() ? text : std::string_view(stand_ins.text) };
    Driver driver(cursor, text, root, stand_ins.tokens, sink);
    bool const complete = nlohmann::json::sax_parse(CountingIterator(&cursor, false), CountingIterator(&cursor, true),
        &driver, nlohmann::json::input_format_t::json, false);
    if (!complete) {
        if (auto const& failure = driver.failure())
            throw_at(text, *failure);
        throw_at(text, Failure { JsonError::Kind::Syntax, "expected value", cursor.offset });
    }
    // What follows is looked at as the parser read it: a number given a
    // stand-in ends with the blanks that took its place.
    auto const read = cursor.text;
    std::size_t i = cursor.offset;
    while (i < read.size() && is_blank(read[i]))
        ++i;
    if (i < read.size())
        throw_at(text, Failure { JsonError::Kind::Syntax, "trailing characters", i + 1 });
}

}

void read_json(std::string_view text, JsonFrame& root) { read_through(text, root, {}, nullptr); }

void read_json(std::string_view text, JsonFrame& root, std::function<void(JsonUntakable const&)> const& untakable)
{
    read_through(text, root, find_untakable(text), &untakable);
}

}
