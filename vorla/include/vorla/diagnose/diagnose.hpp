#pragma once

#include "vorla/diagnose/diagnose_report.hpp"
#include "vorla/agent/node_file.hpp"

#include <vorla-core/runtime.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// `vorla diagnose`: the road of every service walked from the node, one
// verdict per link (edge, registration, tunnel, then per service its DNS
// name, HTTPS, certificate, HTTP answer and local port). The command itself
// is cmd_diagnose in commands.hpp.
namespace vorla::node {

struct DiagnoseInputs {
    std::string edge_url;
    std::string token;
    std::string node_name;
    VorlaFile node_file;
    std::string interface;
    // The overlay and tunnel address of the registration on file, if any.
    std::optional<std::string> overlay;
    std::optional<std::string> tunnel_ip;
    std::string private_key;
};

// Every problem is a verdict: this never fails. Network steps are awaited
// one after the other, services in the node file's order.
core::Task<DiagnoseReport> run_diagnose(DiagnoseInputs inputs);

// How long ago a Unix time was, by the wall clock: age_text of the difference.
std::string humanize_age(std::int64_t unix_seconds);

// "just now" for a negative age, else "{}s ago" below 90 s, "{}m ago" below
// 5400 s, "{}h ago" beyond (whole units, rounded down).
std::string age_text(std::int64_t seconds_ago);

// The host of a URL: leading "https://" and "http://" dropped, then the text
// before the first "/" and before the first ":". IPv6 brackets are not
// recognised.
std::string url_host(std::string_view url);

// Whole seconds of the wall clock since the epoch; 0 before it.
std::uint64_t unix_now();

}
