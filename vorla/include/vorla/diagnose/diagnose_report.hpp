#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The verdicts of `vorla diagnose` and their two printed forms: JSON for
// --json (and the MCP tool), marked lines for a terminal.
namespace vorla::node {

enum class CheckStatus { Ok,
    Warn,
    Fail,
    Skip };

// "ok", "warn", "fail", "skip".
std::string_view status_text(CheckStatus status);
// "✓", "!", "✗", "–".
std::string_view status_mark(CheckStatus status);

// One link of the chain and what was found there.
struct CheckResult {
    std::string name;
    CheckStatus status = CheckStatus::Ok;
    std::string detail;
    std::optional<std::string> fix;

    static CheckResult ok(std::string name, std::string detail);
    static CheckResult warn(std::string name, std::string detail, std::string fix);
    static CheckResult fail(std::string name, std::string detail, std::string fix);

    bool operator==(CheckResult const&) const = default;
};

struct DiagnoseReport {
    bool ok = true; // no check failed; warnings and skips leave it true
    std::vector<CheckResult> checks;

    bool operator==(DiagnoseReport const&) const = default;
};

// True when no check has status Fail.
bool no_failures(std::vector<CheckResult> const& checks);

// Pretty JSON, two spaces per level, keys in the order ok, checks and name,
// status, detail, fix (left out when absent); no line feed at the end.
std::string report_to_json(DiagnoseReport const& report);

// One line per check (mark, name padded to 16, detail), a fix line under
// each check that has one, then an empty line and the summary.
std::string render_report(DiagnoseReport const& report);

// Writes the JSON form and a line feed, or the terminal form, to standard output.
void print_diagnose_report(DiagnoseReport const& report, bool json);

}
