/*
 * Tests the JSON reader and writer by feeding text through `read_json` and its schema,
 * `read_json_value` and a callback-taking `read_json`, and by building text through `JsonWriter`.
 * Each test checks either the values read back or the exact error message, including its line and
 * column, and whether the fault is Syntax or Data. The `Login` and `Sample` schemas are built once
 * in function-local statics and shared by every test that calls `read`. The writer tests check the
 * exact text produced and, in the last test, that the reader reads that text back.
 */
#include "vorla-core/json_reader.hpp"
#include "vorla-core/json_writer.hpp"

#include "json_refusals.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using vorla::core::JsonError;
using vorla::core::JsonLayout;
using vorla::core::JsonStruct;
using vorla::core::JsonUnknownKeys;
using vorla::core::JsonWriter;

namespace {

// Nested record used both in a list and as an optional field of Sample; its schema refuses unknown
// keys.
struct Login {
    std::string user;
    std::string password;
};

// One field for each reader kind the schema covers: text, optional text, u16, u8, i64, boolean,
// list of records and optional record.
struct Sample {
    std::string name;
    // Stays empty both when the key is missing and when its value is null.
    std::optional<std::string> prefix;
    std::uint16_t port = 0;
    // The in-class 0 is not what a read gives when the key is absent: the schema's default of 7 is
    // used instead.
    std::uint8_t small = 0;
    std::int64_t when = 0;
    bool flag = false;
    std::vector<Login> logins;
    std::optional<Login> owner;
};

// With Refuse, an extra key such as "x" inside an owner fails with a message naming `user` and
// `password` as the expected keys.
JsonStruct<Login> const& login_schema()
{
    using S = JsonStruct<Login>;
    static S const schema("Login", JsonUnknownKeys::Refuse,
        { S::required("user", &Login::user, vorla::core::json_text()),
            S::required("password", &Login::password, vorla::core::json_text()) });
    return schema;
}

JsonStruct<Sample> const& sample_schema()
{
    using namespace vorla::core;
    using S = JsonStruct<Sample>;
    // With Skip, Sample's unknown keys are ignored whatever their value, even when repeated; only
    // Sample's known fields are checked for duplicates.
    static S const schema("Sample", JsonUnknownKeys::Skip,
        { S::required("name", &Sample::name, json_text()),
            S::may_be_missing("prefix", &Sample::prefix, json_optional(json_text())),
            S::required("port", &Sample::port, json_u16()),
            S::may_be_missing("small", &Sample::small, json_u8(), std::uint8_t { 7 }),
            S::may_be_missing("when", &Sample::when, json_i64()),
            S::may_be_missing("flag", &Sample::flag, json_boolean()),
            S::may_be_missing("logins", &Sample::logins, json_list(json_record(login_schema()))),
            S::may_be_missing("owner", &Sample::owner, json_optional(json_record(login_schema()))) });
    return schema;
}

// Throws JsonError on any refusal, so the tests below can call it only for that effect.
Sample read(std::string_view text) { return vorla::core::read_json(text, sample_schema()); }

// Syntax marks malformed text; Data marks well-formed text that does not fit the schema.
constexpr auto Syntax = JsonError::Kind::Syntax;
constexpr auto Data = JsonError::Kind::Data;

// Builds depth arrays nested in one another, for example nested(3) gives "[[[]]]", which counts as
// three levels.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

}

TEST(JsonReader, ReadsEveryKindInAnyOrder)
{
    // Keys come in a different order from the schema, and the whitespace after the root value,
    // including CR, LF and tab, is accepted.
    auto const sample = read(R"( {"port":65535,"logins":[{"password":"p","user":"u"}],"name":"caf\u00e9 \"x\"",)"
                             R"("when":-5,"small":255,"prefix":"/api","flag":true,"owner":{"user":"o","password":"q"}} )"
                             "\r\n\t");
    EXPECT_EQ(sample.name, "café \"x\"");
    EXPECT_EQ(sample.prefix, "/api");
    EXPECT_EQ(sample.port, 65535);
    EXPECT_EQ(sample.small, 255);
    EXPECT_EQ(sample.when, -5);
    EXPECT_TRUE(sample.flag);
    ASSERT_EQ(sample.logins.size(), 1u);
    EXPECT_EQ(sample.logins[0].user, "u");
    EXPECT_EQ(sample.logins[0].password, "p");
    ASSERT_TRUE(sample.owner);
    EXPECT_EQ(sample.owner->user, "o");
}

TEST(JsonReader, MissingAndNullKeysTakeTheirDefaults)
{
    // The second text adds explicit nulls for the optional fields, and they must give the same
    // result as leaving the keys out.
    for (std::string_view text : { R"({"name":"","port":0})", R"({"name":"","port":0,"prefix":null,"owner":null})" }) {
        auto const sample = read(text);
        EXPECT_EQ(sample.name, "");
        EXPECT_FALSE(sample.prefix);
        EXPECT_FALSE(sample.owner);
        EXPECT_EQ(sample.small, 7);
        EXPECT_TRUE(sample.logins.empty());
    }
}

TEST(JsonReader, SkipsUnknownKeysWithAnyWellFormedValue)
{
    // The unknown key "x" appears twice with different value types, and its inner object repeats
    // "y", yet neither is a duplicate fault.
    auto const sample = read(R"({"x":{"y":[1,{"z":null}],"y":2.5e3},"name":"n","x":"again","port":1,"deep":[[[]]]})");
    EXPECT_EQ(sample.name, "n");
    EXPECT_EQ(sample.port, 1);
}

// With the root object as level one, "x" holding nested(127) makes 128 levels in all; the refusal
// case with nested(128) makes 129.
TEST(JsonReader, AcceptsNestingUpTo128Levels)
{
    // The root object is level one.
    EXPECT_NO_THROW(read(R"({"name":"n","port":1,"x":)" + nested(127) + "}"));
}

TEST(JsonReader, RefusesWithTheReadersMessageAndPosition)
{
    // A column counts the characters consumed through the offending token, for example
    // `{"name":"a","port":65536` is 24 characters, hence column 24 for the u16 overflow. A newline
    // starts a new line at column 0. Integral floats such as 80.0, 8e1 and -0 are still refused as
    // floating point where an integer is expected.
    std::vector<vorla::test::JsonRefusal> const cases = {
        // Records, keys and values.
        { R"({"port":1})", "missing field `name` at line 1 column 10", Data },
        { R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1 column 18", Data },
        { R"({"name":"a","port":1,"owner":{"user":"u","password":"p","x":1}})",
            "unknown field `x`, expected `user` or `password` at line 1 column 59", Data },
        { R"({"name":"a","port":1,"logins":[{"user":"u"}]})", "missing field `password` at line 1 column 43", Data },
        { R"({"name":"a","port":1,"logins":null})", "invalid type: null, expected a sequence at line 1 column 34", Data },
        { R"({"name":null,"port":1})", "invalid type: null, expected a string at line 1 column 12", Data },
        { R"({"name":7,"port":1})", "invalid type: integer `7`, expected a string at line 1 column 9", Data },
        { R"({"name":{},"port":1})", "invalid type: map, expected a string at line 1 column 8", Data },
        { R"({"name":"a","port":1,"owner":[]})", "invalid type: sequence, expected struct Login at line 1 column 29", Data },
        { R"({"name":"a","port":1,"owner":"u"})", "invalid type: string \"u\", expected struct Login at line 1 column 32", Data },
        { R"({"name":"a","port":1,"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 34", Data },
        { "[]", "invalid type: sequence, expected struct Sample at line 1 column 0", Data },
        { "null", "invalid type: null, expected struct Sample at line 1 column 4", Data },
        // Integers.
        { R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24", Data },
        { R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21", Data },
        { R"({"name":"a","port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 23", Data },
        { R"({"name":"a","port":80.0})", "invalid type: floating point `80.0`, expected u16 at line 1 column 23", Data },
        { R"({"name":"a","port":8e1})", "invalid type: floating point `80.0`, expected u16 at line 1 column 22", Data },
        { R"({"name":"a","port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 21", Data },
        { R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23", Data },
        { R"({"name":"a","port":1,"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 32", Data },
        { R"({"name":"a","port":1,"when":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47", Data },
        { R"({"name":"a","port":1,"when":1e300})", "invalid type: floating point `1e300`, expected i64 at line 1 column 33", Data },
        // Malformed text.
        { "", "EOF while parsing a value at line 1 column 0", Syntax },
        { "  \n", "EOF while parsing a value at line 2 column 0", Syntax },
        { R"({"name":"a")", "EOF while parsing an object at line 1 column 11", Syntax },
        { R"({"name":"a)", "EOF while parsing a string at line 1 column 10", Syntax },
        { R"({"name":)", "EOF while parsing a value at line 1 column 8", Syntax },
        { R"({"name":"a","port":1,"logins":[)", "EOF while parsing a list at line 1 column 31", Syntax },
        { R"({"name":"a","port":1,"x":tru)", "EOF while parsing a value at line 1 column 28", Syntax },
        { R"({"name" "a"})", "expected `:` at line 1 column 9", Syntax },
        { R"({"name":"a" "port":1})", "expected `,` or `}` at line 1 column 13", Syntax },
        { R"({"name":"a","port":1,"x":[1 2]})", "expected `,` or `]` at line 1 column 29", Syntax },
        { R"({"name":"a",})", "trailing comma at line 1 column 13", Syntax },
        { R"({"name":"a","port":1,"x":[1,]})", "trailing comma at line 1 column 29", Syntax },
        { R"({name:"a"})", "key must be a string at line 1 column 2", Syntax },
        { R"({"name":x})", "expected value at line 1 column 9", Syntax },
        { R"({"name":}")", "expected value at line 1 column 9", Syntax },
        { R"({"name":tx})", "expected ident at line 1 column 10", Syntax },
        { R"({"name":"a","port":01})", "expected `,` or `}` at line 1 column 21", Syntax },
        { R"({"name":"a","port":1.})", "invalid number at line 1 column 22", Syntax },
        { R"({"name":"a","port":1,"x":1e999})", "number out of range at line 1 column 31", Syntax },
        { "{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
            Syntax },
        { R"({"name":"\q"})", "invalid escape at line 1 column 11", Syntax },
        { "{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10", Syntax },
        // What follows the value.
        { R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23", Syntax },
        { "{\"name\":\"a\",\"port\":1}\n{}", "trailing characters at line 2 column 1", Syntax },
        // Depth, counted in skipped values too.
        { R"({"name":"n","port":1,"x":)" + nested(128) + "}", "recursion limit exceeded at line 1 column 153", Syntax },
    };
    // The lambda discards the read result, so only the thrown error matters for each case.
    vorla::test::expect_json_refusals([](std::string_view text) { read(text); }, cases);
}

TEST(JsonReader, StopsAtTheFirstFault)
{
    // A duplicate key is reported even though the text breaks off later.
    try {
        // The duplicate key is seen before the text ends, so the fault is reported while reading
        // and not after the whole text has been parsed.
        read(R"({"name":"a","name":)");
        FAIL() << "accepted";
    } catch (JsonError const& error) {
        EXPECT_EQ(error.message(), "duplicate field `name` at line 1 column 18");
    }
}

// Any value comes out as nlohmann's own parser builds it, the last of a
// repeated key winning; only "-0" is the reader's floating point -0.0.
TEST(JsonReader, ReadsAnyValueAsNlohmannBuildsIt)
{
    // These include integers beyond i64, one too large for any integer type, and repeated keys, so
    // that each is compared with nlohmann's parse.
    std::string const texts[] = {
        "null",
        " true ",
        R"("t\u00e9xt\n")",
        "[18446744073709551615,-9223372036854775808,1.5e300,123456789012345678901234567890]",
        R"({"b":1,"a":[{},[],{"c":[null,false]}],"b":{"x":2}})",
        R"({"a":{"b":[1,2]},"a":7})",
        R"([[{"k":[{}]},[{},{}]],[[[]]]])",
    };
    for (auto const& text : texts)
        EXPECT_EQ(vorla::core::read_json_value(text), nlohmann::json::parse(text)) << text;
    // nlohmann's parse would give the integer 0 for "-0", but this reader yields a floating -0.0,
    // so it is checked on its own.
    EXPECT_EQ(vorla::core::read_json_value("-0").dump(), "-0.0");
    // nested(129) is refused at column 129, the 129th opening bracket, so bare values allow at
    // most 128 levels.
    vorla::test::expect_json_refusals([](std::string_view text) { vorla::core::read_json_value(text); },
        {
            { "[1,]", "trailing comma at line 1 column 4", Syntax },
            { "{} {}", "trailing characters at line 1 column 4", Syntax },
            { nested(129), "recursion limit exceeded at line 1 column 129", Syntax },
        });
}

// Good JSON with values no reader holds: the plain read refuses it at the
// first; the read that is told of them hands on stand-ins and reads on, so
// that the rest of the text (a message's id) is still known.
TEST(JsonReader, TellsOfValuesItCannotTakeAndReadsOn)
{
    using vorla::core::JsonUntakable;
    // Holds lone surrogate halves in a string and in a key, numbers that overflow a double, a
    // 400-digit integer, an underflowing 1e-400, a valid surrogate pair, and a quoted "1e400" that
    // is only text.
    std::string const text = R"({"a":["x\ud800y\uDC00", 1e400,-1e999 ,1e-400,"\ud83d\ude00","1e400",)" + std::string(400, '9')
        + R"(],"\udfff":2})";
    std::vector<std::pair<JsonUntakable::Kind, std::string>> told;
    nlohmann::json value;
    auto root = vorla::core::json_any_frame(value);
    // The callback gets each value that cannot be taken, with its kind and its text exactly as
    // written, and the read then goes on.
    vorla::core::read_json(text, *root, [&](JsonUntakable const& untakable) { told.emplace_back(untakable.kind, untakable.written); });
    using Kind = JsonUntakable::Kind;
    // Five reports in text order: the first string's two lone halves give one report, 1e-400 is
    // not reported, and the quoted "1e400" and the surrogate pair are fine.
    EXPECT_EQ(told, (std::vector<std::pair<Kind, std::string>> { { Kind::LoneSurrogate, "\\ud800" }, { Kind::NumberOutOfRange, "1e400" }, { Kind::NumberOutOfRange, "-1e999" }, { Kind::NumberOutOfRange, std::string(400, '9') }, { Kind::LoneSurrogate, "\\udfff" } }));
    double const inf = std::numeric_limits<double>::infinity();
    // Lone halves become U+FFFD, numbers that overflow become plus or minus infinity, and 1e-400
    // becomes 0.0.
    EXPECT_EQ(value, (nlohmann::json { { "a", { "x\uFFFDy\uFFFD", inf, -inf, 0.0, "\U0001F600", "1e400", inf } }, { "\uFFFD", 2 } }));

    // Without a callback, the same text stops at the first lone surrogate.
    std::string const refusals[][2] = {
        { text, "lone leading surrogate in hex escape at line 1 column 15" },
        { R"([1e400])", "number out of range at line 1 column 7" },
    };
    for (auto const& [refused, message] : refusals) {
        try {
            vorla::core::read_json_value(refused);
            ADD_FAILURE() << refused;
        } catch (JsonError const& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
    // The whole text one such number, as it is at the end of a text.
    for (std::string const& whole : std::vector<std::string> { "1e400", " -1e400 ", std::string(400, '9') }) {
        told.clear();
        vorla::core::read_json(whole, *root, [&](JsonUntakable const& untakable) { told.emplace_back(untakable.kind, untakable.written); });
        EXPECT_EQ(told.size(), 1u) << whole;
        // Each of these gives a single report, and the root value becomes an infinite double.
        EXPECT_TRUE(value.is_number_float() && std::isinf(value.get<double>())) << whole;
    }
    // A fault of syntax after a stand-in is found where it stands.
    for (auto const& [faulty, message] : { std::pair { "[1e400 2]", "expected `,` or `]` at line 1 column 8" },
             std::pair { "1e400 x", "trailing characters at line 1 column 7" } }) {
        try {
            vorla::core::read_json(faulty, *root, [](JsonUntakable const&) {});
            ADD_FAILURE() << faulty;
        } catch (JsonError const& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
}

TEST(JsonWriter, WritesCompactWithTheEscapes)
{
    JsonWriter writer;
    writer.begin_object();
    writer.key("text");
    writer.string("\"\\/\b\t\n\f\r\x01\x1f\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    writer.key("bad");
    // An invalid UTF-8 byte is not copied: the expected output replaces it with the UTF-8 bytes of
    // U+FFFD.
    writer.string("a\xff"
                  "b");
    writer.key("none");
    // An empty optional is written as null.
    writer.optional_string(std::nullopt);
    writer.key("list");
    writer.begin_array();
    writer.integer(-3);
    writer.unsigned_integer(65535);
    writer.boolean(false);
    // An empty object or array is written with nothing between its brackets.
    writer.begin_object();
    writer.end_object();
    writer.end_array();
    writer.key("empty");
    writer.begin_array();
    writer.end_array();
    writer.end_object();
    EXPECT_EQ(writer.text(),
        "{\"text\":\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\","
        "\"bad\":\"a\xef\xbf\xbd"
        "b\",\"none\":null,\"list\":[-3,65535,false,{}],\"empty\":[]}");
}

TEST(JsonWriter, WritesPrettyWithTwoSpacesPerLevel)
{
    // Pretty layout puts each member on its own line, indented two spaces per level, with ": "
    // after a key.
    JsonWriter writer(JsonLayout::Pretty);
    writer.begin_object();
    writer.key("a");
    writer.null();
    writer.key("b");
    writer.begin_object();
    writer.key("c");
    writer.integer(25);
    writer.key("d");
    writer.string("x");
    writer.end_object();
    writer.end_object();
    // Empty values, here the null after "a", are written inline, and each closing brace sits at
    // its parent's indent.
    EXPECT_EQ(writer.text(), "{\n  \"a\": null,\n  \"b\": {\n    \"c\": 25,\n    \"d\": \"x\"\n  }\n}");
}

// The written text is read back through the Sample schema, so the escapes the writer produces must
// be ones the reader takes.
TEST(JsonWriter, WrittenTextReadsBack)
{
    JsonWriter writer;
    writer.begin_object();
    writer.key("name");
    writer.string("line\nfeed \"quoted\" \x01 ü");
    writer.key("port");
    writer.unsigned_integer(8080);
    writer.end_object();
    // Only name and port are written; every other Sample field is optional and takes its default.
    auto const sample = read(writer.text());
    EXPECT_EQ(sample.name, "line\nfeed \"quoted\" \x01 ü");
    EXPECT_EQ(sample.port, 8080);
}
