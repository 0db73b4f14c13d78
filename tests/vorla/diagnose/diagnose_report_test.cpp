/*
 * Tests how a diagnose report is judged and printed. report_of builds a DiagnoseReport whose ok
 * flag comes from no_failures over its checks, and each test compares render_report's terminal
 * text and report_to_json's JSON against exact strings. Only Fail results clear ok; Ok, Warn and
 * Skip results leave it set.
 */
#include "vorla/diagnose/diagnose_report.hpp"

#include <gtest/gtest.h>

using namespace vorla::node;

namespace {

DiagnoseReport report_of(std::vector<CheckResult> checks)
{
    DiagnoseReport report;
    // ok is computed before the checks are moved in, since a moved-from vector is left in an
    // unspecified state.
    report.ok = no_failures(checks);
    report.checks = std::move(checks);
    return report;
}

}

TEST(DiagnoseReport, ConstructorsSetStatusAndFix)
{
    // ok has no fix, while warn and fail store their third argument as the fix.
    EXPECT_EQ(CheckResult::ok("edge", "fine"), (CheckResult { "edge", CheckStatus::Ok, "fine", std::nullopt }));
    EXPECT_EQ(CheckResult::warn("node", "dead", "run up"), (CheckResult { "node", CheckStatus::Warn, "dead", "run up" }));
    EXPECT_EQ(CheckResult::fail("tunnel", "none", "run up"), (CheckResult { "tunnel", CheckStatus::Fail, "none", "run up" }));
}

TEST(DiagnoseReport, EmptyReportIsHealthy)
{
    auto const report = report_of({});
    EXPECT_TRUE(report.ok);
    // With no checks, the text is only the blank line and the verdict, and the JSON has an empty
    // checks array.
    EXPECT_EQ(render_report(report), "\n✓ healthy — no failures\n");
    EXPECT_EQ(report_to_json(report), "{\n  \"ok\": true,\n  \"checks\": []\n}");
}

TEST(DiagnoseReport, WarningsAndSkipsLeaveItHealthy)
{
    auto const report = report_of({
        CheckResult::ok("edge", "reached http://e and the token was accepted"),
        CheckResult { "tunnel", CheckStatus::Skip, "could not read wg0", std::nullopt },
        CheckResult::warn("services", "no services declared in vorla.yml", "add one"),
    });
    EXPECT_TRUE(report.ok);
    // Each line is a mark, the name left-aligned in 16 columns plus one space, then the detail; a
    // fix follows on its own indented line. In the JSON, a check without a fix has no fix key.
    EXPECT_EQ(render_report(report),
        "✓ edge             reached http://e and the token was accepted\n"
        "– tunnel           could not read wg0\n"
        "! services         no services declared in vorla.yml\n"
        "    ↳ fix: add one\n"
        "\n"
        "✓ healthy — no failures\n");
    EXPECT_EQ(report_to_json(report),
        "{\n"
        "  \"ok\": true,\n"
        "  \"checks\": [\n"
        "    {\n"
        "      \"name\": \"edge\",\n"
        "      \"status\": \"ok\",\n"
        "      \"detail\": \"reached http://e and the token was accepted\"\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"tunnel\",\n"
        "      \"status\": \"skip\",\n"
        "      \"detail\": \"could not read wg0\"\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"services\",\n"
        "      \"status\": \"warn\",\n"
        "      \"detail\": \"no services declared in vorla.yml\",\n"
        "      \"fix\": \"add one\"\n"
        "    }\n"
        "  ]\n"
        "}");
}

TEST(DiagnoseReport, CountsOnlyFailures)
{
    // dns:a.example.com is 17 characters and the backend name is longer still, so both get one
    // space before the detail instead of padding.
    auto const report = report_of({
        CheckResult::fail("edge", "cannot reach", "run auth"),
        CheckResult::warn("dns:a.example.com", "resolves elsewhere", "point it"),
        CheckResult::fail("backend:longer-than-sixteen", "nothing listening on 127.0.0.1:8080", "start it"),
    });
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(render_report(report),
        "✗ edge             cannot reach\n"
        "    ↳ fix: run auth\n"
        "! dns:a.example.com resolves elsewhere\n"
        "    ↳ fix: point it\n"
        "✗ backend:longer-than-sixteen nothing listening on 127.0.0.1:8080\n"
        "    ↳ fix: start it\n"
        "\n"
        "✗ 2 failing check(s) — see fixes above\n");
    // Only the start of the JSON is compared, to see ok turn false.
    EXPECT_EQ(report_to_json(report).substr(0, 16), "{\n  \"ok\": false,");
}

// Terminal text keeps quotes and backslashes but not line breaks or other
// controls: a detail from the edge or the network must not fake a line.
TEST(DiagnoseReport, EscapesJsonAndOnlyControlCharactersOfTerminalText)
{
    // The detail holds quotes, a line break and non-ASCII text, and the fix holds a backslash.
    auto const report = report_of({ CheckResult::fail("auth", "say \"no\"\nthen — ↳ stop", "a\\b") });
    EXPECT_EQ(report_to_json(report),
        "{\n"
        "  \"ok\": false,\n"
        "  \"checks\": [\n"
        "    {\n"
        "      \"name\": \"auth\",\n"
        "      \"status\": \"fail\",\n"
        "      \"detail\": \"say \\\"no\\\"\\nthen — ↳ stop\",\n"
        "      \"fix\": \"a\\\\b\"\n"
        "    }\n"
        "  ]\n"
        "}");
    // On the terminal, the line break becomes \x0a within the same line, while quotes, backslash
    // and non-ASCII text pass unchanged. In the JSON, the quotes, backslash and newline get JSON
    // escapes.
    EXPECT_EQ(render_report(report),
        "✗ auth             say \"no\"\\x0athen — ↳ stop\n"
        "    ↳ fix: a\\b\n"
        "\n"
        "✗ 1 failing check(s) — see fixes above\n");
}
