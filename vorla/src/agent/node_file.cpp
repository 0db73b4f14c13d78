#include "vorla/agent/node_file.hpp"

#include <vorla-api/edge_error.hpp>
#include <vorla-core/message_text.hpp>
#include <vorla-core/text_file.hpp>

#include <vorla-core/text.hpp>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <span>
#include <sstream>

namespace vorla::node {

using api::EdgeError;
using core::quote_for_message;

namespace {

// Aliases are expanded into copies of their anchor's events; this bounds what
// a small file full of nested aliases can blow up into.
constexpr std::size_t max_events = 1'000'000;

// One parser event, kept after parsing so the reader can look ahead and skip whole nodes without
// reparsing.
struct Event {
    enum class Type { Scalar,
        Null,
        SequenceStart,
        SequenceEnd,
        MapStart,
        MapEnd };
    Type type;
    YAML::Mark mark;
    bool plain = false; // an untagged, unquoted scalar
    // The scalar's text; empty for null and collection events.
    std::string value;
};

std::string position_suffix(YAML::Mark const& mark)
{
    // The very start of the file says nothing a reader needs.
    if (mark.is_null() || mark.pos <= 0)
        return {};
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// Records the events of the stream, with aliases replaced by their anchor's events.
class Recorder : public YAML::EventHandler {
public:
    // Flat and in document order; an alias appends copies of its anchor's range, so the reader
    // never meets an alias.
    std::vector<Event> events;
    // Counted so load can tell an empty stream and a stream of several documents from the single
    // document it reads.
    int documents = 0;

    void OnDocumentStart(YAML::Mark const&) override { ++documents; }
    void OnDocumentEnd() override { }

    void OnNull(YAML::Mark const& mark, YAML::anchor_t anchor) override
    {
        push({ Event::Type::Null, mark, true, {} });
        anchor_single(anchor);
    }

    void OnAlias(YAML::Mark const& mark, YAML::anchor_t anchor) override
    {
        // Anchors are registered only after their node's last event is pushed, so the lookup finds
        // only completed nodes.
        auto const found = m_anchors.find(anchor);
        if (found == m_anchors.end())
            throw YAML::ParserException(mark, "unknown anchor");
        auto const [begin, end] = found->second;
        // Checked before copying, so one alias of a large anchor is refused at once: 900,000
        // events plus a 200,000-event anchor fails here instead of growing past the bound.
        if (events.size() + (end - begin) > max_events)
            throw YAML::ParserException(mark, "repetition limit exceeded");
        for (std::size_t i = begin; i < end; ++i)
            events.push_back(events[i]);
    }

    void OnScalar(YAML::Mark const& mark, std::string const& tag, YAML::anchor_t anchor,
        std::string const& value) override
    {
        // yaml-cpp gives a plain scalar the non-specific tag "?"; quoted or explicitly tagged
        // scalars carry another tag and are not plain.
        push({ Event::Type::Scalar, mark, tag == "?", value });
        anchor_single(anchor);
    }

    void OnSequenceStart(YAML::Mark const& mark, std::string const&, YAML::anchor_t anchor,
        YAML::EmitterStyle::value) override
    {
        // The start index is taken before the start event is pushed, so the anchored range begins
        // with that event.
        m_open.emplace_back(anchor, events.size());
        push({ Event::Type::SequenceStart, mark, false, {} });
    }

    void OnSequenceEnd() override { close(Event::Type::SequenceEnd); }

    void OnMapStart(YAML::Mark const& mark, std::string const&, YAML::anchor_t anchor,
        YAML::EmitterStyle::value) override
    {
        m_open.emplace_back(anchor, events.size());
        push({ Event::Type::MapStart, mark, false, {} });
    }

    void OnMapEnd() override { close(Event::Type::MapEnd); }

private:
    void push(Event event)
    {
        // Every append, collection ends included, passes this bound.
        if (events.size() >= max_events)
            throw YAML::ParserException(event.mark, "repetition limit exceeded");
        events.push_back(std::move(event));
    }

    void anchor_single(YAML::anchor_t anchor)
    {
        // An anchor of 0 means none; otherwise the range covers exactly the event just pushed.
        if (anchor)
            m_anchors[anchor] = { events.size() - 1, events.size() };
    }

    void close(Event::Type type)
    {
        // End events have no mark of their own.
        push({ type, YAML::Mark::null_mark(), false, {} });
        // Collections close in reverse order of opening, so the back of m_open is the one now
        // ending.
        auto const [anchor, begin] = m_open.back();
        m_open.pop_back();
        if (anchor)
            m_anchors[anchor] = { begin, events.size() };
    }

    // Anchor id to the half-open event range [begin, end) it stands for; an anchor defined again
    // replaces the earlier range.
    std::map<YAML::anchor_t, std::pair<std::size_t, std::size_t>> m_anchors;
    // Stack of the collections still open: their anchor and the index of their start event.
    std::vector<std::pair<YAML::anchor_t, std::size_t>> m_open;
};

// Exactly these six spellings count, so words such as "yes" or "on" stay strings.
bool is_boolean(std::string_view text)
{
    for (auto word : { "true", "True", "TRUE", "false", "False", "FALSE" }) {
        if (text == word)
            return true;
    }
    return false;
}

// A plain scalar that YAML reads as an integer: decimal with an optional
// sign, or 0x / 0o with hexadecimal or octal digits.
struct PlainInteger {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
};

// Examples: "+12" gives 12, "-0x1F" gives negative 31, and "12abc" gives no integer.
std::optional<PlainInteger> parse_integer(std::string_view text)
{
    PlainInteger number;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        number.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size test keeps "0x" alone in base 10, where it then fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
        base = text[1] == 'x' ? 16 : 8;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    // The sign was stripped above and from_chars takes none for an unsigned type, so "+-5" fails
    // here.
    auto const [end, status] = std::from_chars(text.data(), text.data() + text.size(), number.magnitude, base);
    // A number too large for 64 bits still counts as an integer; it is flagged so messages quote
    // it as written, not as some wrapped value.
    if (end != text.data() + text.size()) {
        if (status != std::errc::result_out_of_range)
            return std::nullopt;
        number.overflow = true;
    } else if (status == std::errc::result_out_of_range) {
        number.overflow = true;
    }
    return number;
}

bool is_float(std::string const& text)
{
    // Matches e.g. "1.5", ".5", "2.", "1e3" and "-3.0E-2"; plain "12" matches as well.
    static std::regex const number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    static std::regex const special(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return std::regex_match(text, number) || std::regex_match(text, special);
}

// A float as the node file writes it (YAML's .inf and .nan included).
double float_value(std::string const& text)
{
    if (text.find_first_of("nN") != std::string::npos)
        return std::numeric_limits<double>::quiet_NaN();
    if (text.find_first_of("iI") != std::string::npos)
        return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return std::strtod(text.c_str(), nullptr);
}

// Examples: "-0" gives "0", "+7" gives "7", "0x1F" gives "31"; an overflowing number keeps its
// written text.
std::string integer_text(PlainInteger const& number, std::string const& written)
{
    if (number.overflow)
        return written;
    return number.negative && number.magnitude ? fmt::format("-{}", number.magnitude)
                                               : fmt::format("{}", number.magnitude);
}

// Value quotes what was found; Nothing names only its kind.
enum class Quote { Value,
    Nothing };

// What a message says it found; with Quote::Nothing, only its kind.
std::string describe(Event const& event, Quote quote = Quote::Value)
{
    // Null and collections are named by kind alone; only scalars go on to be classified.
    switch (event.type) {
    case Event::Type::Null: return "unit value";
    case Event::Type::SequenceStart: return "sequence";
    case Event::Type::MapStart: return "map";
    case Event::Type::SequenceEnd:
    case Event::Type::MapEnd:
    case Event::Type::Scalar:
        break;
    }
    bool const shown = quote == Quote::Value;
    // Only plain scalars are classified, so a quoted "true" or "80" is described as a string.
    if (event.plain) {
        // Booleans are tried first, then integers before floats, since "12" also matches the float
        // pattern.
        if (is_boolean(event.value))
            return shown ? fmt::format("boolean `{}`", event.value) : "boolean";
        if (auto number = parse_integer(event.value))
            return shown ? fmt::format("integer `{}`", integer_text(*number, event.value)) : "integer";
        if (is_float(event.value))
            return shown ? fmt::format("floating point `{}`", core::float_text(float_value(event.value))) : "floating point";
    }
    return shown ? "string " + quote_for_message(event.value) : "string";
}

// A word that can only be a key's name, not a line or a secret of some file:
// a letter, then letters, digits, '_', '-' or '.', and short.
bool is_key_name(std::string_view text)
{
    // Example: "services" passes; "1st", "my key" and any word over 32 characters do not.
    if (text.empty() || text.size() > 32 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// yaml-cpp's text of a syntax error, without what some of them append from
// the file ("unknown escape character: x").
std::string syntax_fault(std::string const& message)
{
    // Cuts at the first ": "; a message without one is kept whole.
    return message.substr(0, message.find(": "));
}

// One field gives "`basic`", two "`user` or `password`", three or more "one of `server`, `node`,
// `services`".
std::string expected_list(std::span<std::string_view const> fields)
{
    auto ticked = [](std::string_view field) { return fmt::format("`{}`", field); };
    if (fields.size() == 1)
        return ticked(fields[0]);
    if (fields.size() == 2)
        return ticked(fields[0]) + " or " + ticked(fields[1]);
    std::string list = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i)
        list += (i ? ", " : "") + ticked(fields[i]);
    return list;
}

// The position of each name is the index that the record callbacks switch on.
constexpr std::array<std::string_view, 3> file_fields { "server", "node", "services" };
constexpr std::array<std::string_view, 4> service_fields { "host", "port", "path-prefix", "auth" };
constexpr std::array<std::string_view, 1> auth_fields { "basic" };
constexpr std::array<std::string_view, 2> user_fields { "user", "password" };

// Reads the recorded events of the one document by the node file's rules.
class NodeFileReader {
public:
    // Keeps a view of the text and a reference to the events, so both must outlive the reader; the
    // text is consulted only for null words.
    NodeFileReader(std::string_view text, std::vector<Event> const& events)
        : m_text(text)
        , m_events(events)
    {
    }

    VorlaFile read_file()
    {
        // Runs before any reading, so a file that is not a node file gets the error that quotes
        // nothing of it instead of read_record's quoting one.
        check_is_node_file();
        VorlaFile file;
        // A null top level, as in a document with no content, leaves every member of the VorlaFile
        // at its default.
        read_record("struct VorlaFile", file_fields, [&](std::size_t field) {
            switch (field) {
            case 0: file.server = read_text(); break;
            case 1: file.node = read_text(); break;
            case 2: file.services = read_services(); break;
            }
        });
        return file;
    }

private:
    enum class Role { Key,
        Value };

    // m_next is the cursor into the event list; the read methods advance it past the node they
    // consume, so each leaves it at the next key or end event.
    Event const& peek() const { return m_events[m_next]; }
    Event const& next() { return m_events[m_next++]; }

    [[noreturn]] void fail(std::string const& message, YAML::Mark const& mark) const
    {
        // Keys join with '.', indices attach directly: {"services", "web", "auth", "basic", "[0]",
        // "user"} gives "services.web.auth.basic[0].user".
        std::string path;
        for (auto const& part : m_path) {
            if (!path.empty() && !part.starts_with('['))
                path += '.';
            path += part;
        }
        throw EdgeError::parse((path.empty() ? "" : path + ": ") + message + position_suffix(mark));
    }

    // A file whose top level is not a map of the node file's own keys is
    // not a node file, and may be any file the caller can read: an error
    // about it quotes nothing of it but a key's name.
    void check_is_node_file() const
    {
        // load builds a reader only once a document was recorded, and that document's root
        // supplies the first event.
        auto const& start = m_events.front();
        if (start.type == Event::Type::Null)
            return;
        if (start.type != Event::Type::MapStart)
            fail(fmt::format("invalid type: {}, expected struct VorlaFile", describe(start, Quote::Nothing)), start.mark);
        // Scans without moving m_next: past(past(at)) steps over a key and its value, e.g. a key
        // at 1 with a map value spanning 2 to 5 moves on to 6.
        for (std::size_t at = 1; m_events[at].type != Event::Type::MapEnd; at = past(past(at))) {
            auto const& key_event = m_events[at];
            // A key that is a collection fails inside field_name with only its kind named.
            auto const key = field_name(key_event, Quote::Nothing);
            if (std::find(file_fields.begin(), file_fields.end(), key) != file_fields.end())
                continue;
            // A key outside the key-name shape could be a line of some other file, so it is left
            // out of the message.
            if (is_key_name(key))
                fail(fmt::format("unknown field `{}`, expected {}", key, expected_list(file_fields)), key_event.mark);
            fail(fmt::format("unknown field, expected {}", expected_list(file_fields)), key_event.mark);
        }
    }

    // The index of the event after the node that begins at `at`.
    std::size_t past(std::size_t at) const
    {
        // A scalar or null leaves depth at 0 and advances by one; a collection runs on to its
        // matching end.
        std::size_t depth = 0;
        do {
            auto const type = m_events[at++].type;
            if (type == Event::Type::MapStart || type == Event::Type::SequenceStart)
                ++depth;
            else if (type == Event::Type::MapEnd || type == Event::Type::SequenceEnd)
                --depth;
        } while (depth > 0);
        return at;
    }

    // The text of a plain null scalar. An empty value carries the position of
    // the token after it, so a null word found there may be the next key.
    // The text of a map's key; a key that is no scalar names no field.
    std::string field_name(Event const& key_event, Quote quote) const
    {
        if (key_event.type == Event::Type::Scalar)
            return key_event.value;
        // A null key such as `~: x` or `null: x` takes the word written there, so an error can
        // name it.
        if (key_event.type == Event::Type::Null)
            return null_text(key_event, Role::Key);
        fail(fmt::format("invalid type: {}, expected field identifier", describe(key_event, quote)), key_event.mark);
    }

    std::string null_text(Event const& event, Role role) const
    {
        // A negative position counts as 0 and a position past the text as its end, so substr stays
        // in range.
        auto const pos = static_cast<std::size_t>(std::max(event.mark.pos, 0));
        auto const rest = m_text.substr(std::min(pos, m_text.size()));
        for (std::string_view word : { "~", "null", "Null", "NULL" }) {
            if (!rest.starts_with(word))
                continue;
            // A word at the very end of the text counts as ended.
            char const after = rest.size() > word.size() ? rest[word.size()] : ' ';
            // The word must end at a separator, so "nullable" or "~x" is not taken for a null
            // word.
            if (!std::strchr(" \t\r\n,]}#:", after))
                continue;
            // As a value, a null word followed by ':' is the next key, e.g. `host:` with nothing
            // after it and then a line `null: ...`, so the value is empty.
            if (role == Role::Value && after == ':')
                return {};
            return std::string(word);
        }
        // An empty value with no null word under its mark reads as the empty string.
        return {};
    }

    std::string read_text()
    {
        // Scalars of any style are kept as text, so `host: 80` reads "80".
        auto const& event = next();
        if (event.type == Event::Type::Scalar)
            return event.value;
        if (event.type == Event::Type::Null)
            return null_text(event, Role::Value);
        fail(fmt::format("invalid type: {}, expected a string", describe(event)), event.mark);
    }

    std::uint16_t read_port()
    {
        auto const& event = next();
        // Quoted numbers and booleans fall through to the invalid type error, e.g. `port: "80"` is
        // reported as a string.
        if (event.type == Event::Type::Scalar && event.plain && !is_boolean(event.value)) {
            if (auto number = parse_integer(event.value)) {
                // Accepts 0 to 65535; "-0" passes as 0, while "-1", "70000" and an overflowing
                // number get the invalid value error.
                if (!number->overflow && (!number->negative || number->magnitude == 0) && number->magnitude <= 65535)
                    return static_cast<std::uint16_t>(number->magnitude);
                fail(fmt::format("invalid value: integer `{}`, expected u16", integer_text(*number, event.value)),
                    event.mark);
            }
        }
        fail(fmt::format("invalid type: {}, expected u16", describe(event)), event.mark);
    }

    // A plain null (or nothing at all) leaves an optional member unset.
    bool skip_null()
    {
        // Only a null event is skipped; a value written as "" is a scalar and is read as an empty
        // string.
        if (peek().type != Event::Type::Null)
            return false;
        ++m_next;
        return true;
    }

    // Walks one mapping as a record: on_field gets the index of each known
    // field in file order. An empty value is a record with every key absent.
    // Returns where the record begins, for the caller's missing-field check.
    template <typename OnField>
    YAML::Mark read_record(std::string_view record, std::span<std::string_view const> fields, OnField on_field)
    {
        auto const& start = next();
        // A null record sets no fields: a service written as `web:` with nothing under it then
        // fails the caller's check with "missing field `host`".
        if (start.type == Event::Type::Null)
            return start.mark;
        if (start.type != Event::Type::MapStart)
            fail(fmt::format("invalid type: {}, expected {}", describe(start), record), start.mark);

        // Indexed like fields, so a second `host` in one record fails as a duplicate.
        std::vector<bool> seen(fields.size());
        while (peek().type != Event::Type::MapEnd) {
            auto const& key_event = next();
            auto const key = field_name(key_event, Quote::Value);

            auto const found = std::find(fields.begin(), fields.end(), key);
            if (found == fields.end())
                fail(fmt::format("unknown field `{}`, expected {}", key, expected_list(fields)), key_event.mark);
            auto const index = static_cast<std::size_t>(found - fields.begin());
            if (seen[index])
                fail(fmt::format("duplicate field `{}`", key), key_event.mark);
            seen[index] = true;

            // The key stays on the path while its value is read, so errors inside it carry the
            // full location.
            m_path.push_back(key);
            on_field(index);
            m_path.pop_back();
        }
        // Steps over the MapEnd that ended the loop.
        ++m_next;
        return start.mark;
    }

    void require(bool present, std::string_view field, YAML::Mark const& record) const
    {
        // The mark is where the record begins, since a missing field has no position of its own.
        if (!present)
            fail(fmt::format("missing field `{}`", field), record);
    }

    std::map<std::string, ServiceSpec> read_services()
    {
        std::map<std::string, ServiceSpec> services;
        auto const& start = next();
        // `services:` with nothing under it gives no services.
        if (start.type == Event::Type::Null)
            return services;
        if (start.type != Event::Type::MapStart)
            fail(fmt::format("invalid type: {}, expected a map", describe(start)), start.mark);
        while (peek().type != Event::Type::MapEnd) {
            auto const& key_event = next();
            std::string name;
            // Service names come from keys of any scalar style; a null key takes its written word.
            if (key_event.type == Event::Type::Scalar)
                name = key_event.value;
            else if (key_event.type == Event::Type::Null)
                name = null_text(key_event, Role::Key);
            else
                fail(fmt::format("invalid type: {}, expected a string", describe(key_event)), key_event.mark);

            // A service named twice would silently lose the earlier entry.
            if (services.contains(name))
                fail(fmt::format("duplicate service `{}`", name), key_event.mark);
            m_path.push_back(name);
            // read_service pushes its own field names on top of the service name for its errors.
            auto service = read_service();
            m_path.pop_back();
            services.emplace(std::move(name), std::move(service));
        }
        ++m_next;
        return services;
    }

    ServiceSpec read_service()
    {
        // The optional members stay unset unless their key is present with a non-null value.
        ServiceSpec service;
        bool has_host = false;
        bool has_port = false;
        auto const start = read_record("struct ServiceSpec", service_fields, [&](std::size_t field) {
            switch (field) {
            case 0:
                service.host = read_text();
                has_host = true;
                break;
            case 1:
                service.port = read_port();
                has_port = true;
                break;
            case 2:
                if (!skip_null())
                    service.path_prefix = read_text();
                break;
            case 3:
                if (!skip_null())
                    service.auth = read_auth();
                break;
            }
        });
        // Checked after the record is read, so a record that was null also fails here.
        require(has_host, "host", start);
        require(has_port, "port", start);
        return service;
    }

    Auth read_auth()
    {
        Auth auth;
        // auth_fields has a single entry, so the index needs no check.
        read_record("struct Auth", auth_fields, [&](std::size_t) { auth.basic = read_users(); });
        return auth;
    }

    std::vector<BasicUser> read_users()
    {
        std::vector<BasicUser> users;
        auto const& start = next();
        if (start.type == Event::Type::Null)
            return users;
        if (start.type != Event::Type::SequenceStart)
            fail(fmt::format("invalid type: {}, expected a sequence", describe(start)), start.mark);
        while (peek().type != Event::Type::SequenceEnd) {
            // Pushed as "[n]", which fail appends without a dot.
            m_path.push_back(fmt::format("[{}]", users.size()));
            users.push_back(read_user());
            m_path.pop_back();
        }
        ++m_next;
        return users;
    }

    BasicUser read_user()
    {
        BasicUser user;
        bool has_user = false;
        bool has_password = false;
        auto const start = read_record("struct BasicUser", user_fields, [&](std::size_t field) {
            // Index 0 is `user` and 1 is `password`, following user_fields.
            if (field == 0) {
                user.user = read_text();
                has_user = true;
            } else {
                user.password = read_text();
                has_password = true;
            }
        });
        require(has_user, "user", start);
        require(has_password, "password", start);
        return user;
    }

    std::string_view m_text;
    std::vector<Event> const& m_events;
    std::size_t m_next = 0;
    // Keys and "[n]" indices from the top level down to the value being read; every push is popped
    // once its value is read.
    std::vector<std::string> m_path;
};

}

// Reads the file, records the events of every document, then reads the one document into a
// VorlaFile.
VorlaFile VorlaFile::load(std::filesystem::path const& path)
{
    std::string text;
    try {
        // Read failures become EdgeError::io, so an unreadable file never reaches the parser.
        text = core::read_text_file(path);
    } catch (std::system_error const& error) {
        throw EdgeError::io(core::file_error(error));
    }

    Recorder recorder;
    try {
        std::istringstream input(text);
        YAML::Parser parser(input);
        // Every document is parsed, so a syntax error in a second document is reported before the
        // document count is looked at.
        while (parser.HandleNextDocument(recorder)) { }
    } catch (YAML::Exception const& error) {
        // The message is trimmed by syntax_fault and given the error's position.
        throw EdgeError::parse(syntax_fault(error.msg) + position_suffix(error.mark));
    }

    if (recorder.documents == 0)
        return {};
    if (recorder.documents > 1)
        throw EdgeError::parse("deserializing from YAML containing more than one document is not supported");
    return NodeFileReader(text, recorder.events).read_file();
}

}
