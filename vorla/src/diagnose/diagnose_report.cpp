/*
 * Builds a report from a list of check outcomes and writes it to stdout, either as pretty JSON or
 * as text for a terminal. The CheckResult factories build results, and no_failures gives the
 * verdict a report stores in `ok`. The two schemas are built on first use. They map CheckResult
 * and DiagnoseReport fields to JSON keys, and status is written through status_text. render_report
 * writes one line per check, plus an indented fix line when a fix is set, then a summary chosen by
 * `report.ok` rather than by recounting the checks.
 */
#include "vorla/diagnose/diagnose_report.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/json_reader.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace vorla::node {

std::string_view status_text(CheckStatus status)
{
    // Each of the four enumerators returns here.
    switch (status) {
    case CheckStatus::Ok: return "ok";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
    case CheckStatus::Skip: return "skip";
    }
    // Reached only when status holds a value that none of the cases name.
    std::abort();
}

std::string_view status_mark(CheckStatus status)
{
    switch (status) {
    // These marks are UTF-8 symbols, so the text report needs a terminal that shows UTF-8.
    case CheckStatus::Ok: return "\u2713";
    case CheckStatus::Warn: return "!";
    case CheckStatus::Fail: return "\u2717";
    case CheckStatus::Skip: return "\u2013";
    }
    std::abort();
}

CheckResult CheckResult::ok(std::string name, std::string detail)
{
    // An ok result carries no fix, so `fix` stays unset and its key is left out of the JSON.
    return CheckResult { std::move(name), CheckStatus::Ok, std::move(detail), std::nullopt };
}

// A warn or fail always sets `fix`, even to an empty string, so the JSON always has a "fix" key
// for these statuses.
CheckResult CheckResult::warn(std::string name, std::string detail, std::string fix)
{
    return CheckResult { std::move(name), CheckStatus::Warn, std::move(detail), std::move(fix) };
}

CheckResult CheckResult::fail(std::string name, std::string detail, std::string fix)
{
    return CheckResult { std::move(name), CheckStatus::Fail, std::move(detail), std::move(fix) };
}

bool no_failures(std::vector<CheckResult> const& checks)
{
    // True for an empty list, so a report with no checks counts as passing.
    return std::none_of(checks.begin(), checks.end(),
        [](CheckResult const& check) { return check.status == CheckStatus::Fail; });
}

namespace {

core::JsonStruct<CheckResult> const& check_result_schema()
{
    using namespace core;
    using S = JsonStruct<CheckResult>;
    // Function-local static, so the schema is built once, on first call. Keys the schema does not
    // name are skipped when reading.
    static S const schema("CheckResult", JsonUnknownKeys::Skip,
        { S::required("name", &CheckResult::name, json_text()),
            S::required("status", &CheckResult::status,
                json_enum("CheckStatus", { CheckStatus::Ok, CheckStatus::Warn, CheckStatus::Fail, CheckStatus::Skip },
                    status_text)),
            S::required("detail", &CheckResult::detail, json_text()),
            S::left_out_when_unset("fix", &CheckResult::fix, json_text()) });
    return schema;
}

core::JsonStruct<DiagnoseReport> const& report_schema()
{
    using namespace core;
    using S = JsonStruct<DiagnoseReport>;
    // Each element of "checks" goes through the CheckResult schema, so a status is written as
    // "ok", "warn", "fail" or "skip".
    static S const schema("DiagnoseReport", JsonUnknownKeys::Skip,
        { S::required("ok", &DiagnoseReport::ok, json_boolean()),
            S::required("checks", &DiagnoseReport::checks, json_list(json_record(check_result_schema()))) });
    return schema;
}

}

// The writer replaces bytes that are not UTF-8 instead of failing, so there
// is no failure to turn into "{}".
std::string report_to_json(DiagnoseReport const& report)
{
    return core::write_json(report, report_schema(), core::JsonLayout::Pretty);
}

std::string render_report(DiagnoseReport const& report)
{
    std::string text;
    for (auto const& check : report.checks) {
        // The name is escaped and then padded to 16, so details line up in one column.
        text += fmt::format("{} {} {}\n", status_mark(check.status), pad_right(escape_control(check.name), 16),
            escape_control(check.detail));
        if (check.fix)
            text += fmt::format("    \u21b3 fix: {}\n", escape_control(*check.fix));
    }
    if (report.ok) {
        text += "\n\u2713 healthy \u2014 no failures\n";
    } else {
        auto const failing = std::count_if(report.checks.begin(), report.checks.end(),
            [](CheckResult const& check) { return check.status == CheckStatus::Fail; });
        text += fmt::format("\n\u2717 {} failing check(s) \u2014 see fixes above\n", failing);
    }
    return text;
}

void print_diagnose_report(DiagnoseReport const& report, bool json)
{
    // A newline is appended after the JSON, while the text report already ends its last line with
    // one.
    if (json)
        write_stdout(report_to_json(report) + "\n");
    else
        write_stdout(render_report(report));
}

}
