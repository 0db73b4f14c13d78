/*
 * Downloads a release binary, checks it, and swaps it in for the installed executable. cmd_upgrade
 * builds the URL from a base and a version, then fetches the binary and its .sha256 file with one
 * HTTP client. It refuses the body unless it starts with the ELF magic and matches the first token
 * of the digest file. swap_in_upgrade stages the body at a root-only path and runs it with
 * --version. It then either removes the staged file (the run failed, or the version is the same
 * without force) or sets the file's group and calls grant_net_admin on it before it replaces the
 * installed file. restart_services then restarts the first active systemd unit of the two it
 * knows.
 */
#include "vorla/host/upgrade.hpp"

#include "vorla/cli/cli.hpp"
#include "vorla/cli/commands.hpp"
#include "vorla/host/host_setup.hpp"
#include "vorla/cli/io_error.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/child_process.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/http/client.hpp>
#include <vorla-core/text.hpp>
#include <vorla-api/releases.hpp>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorla::node {

namespace {

// A fixed path, so a later upgrade overwrites whatever an earlier one left here, and
// remove_staging_file needs no argument.
constexpr char const* UPGRADE_STAGING_FILE = "/usr/local/bin/.vorla.upgrade";
// The four bytes every ELF file starts with. They are split into two literals because E and F are
// hex digits, and a single "\x7fELF" would read them into the escape.
constexpr std::string_view ELF_MAGIC = "\x7f"
                                       "ELF";

// Both messages are thrown only before replace_installed_executable runs, so the install they call
// untouched really is.
constexpr char const* UNTOUCHED_NOT_RUN
    = "the downloaded binary did not run — aborting, your current install is untouched";
constexpr char const* UNTOUCHED_CHECKSUM
    = "downloaded file does not match its published SHA-256 checksum — aborting, your current install is untouched";

void check_elf(std::string const& body)
{
    // A body of exactly the four magic bytes passes. Anything shorter, or with other leading bytes
    // such as an HTML error page of 512 bytes, throws not_elf_error reporting that size.
    if (body.size() <= 3 || !body.starts_with(ELF_MAGIC))
        throw not_elf_error(body.size());
}

void remove_staging_file()
{
    // The error_code overload does not throw, so a missing file or a failed removal is ignored and
    // the caller's own error still reaches the user.
    std::error_code ignored;
    std::filesystem::remove(UPGRADE_STAGING_FILE, ignored);
}

std::string without_trailing_slashes(std::string_view text)
{
    // For example, "<base>//" becomes "<base>", so the URL built from it never holds "//" before
    // the version.
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

// A published digest is one line; anything far longer is not one.
constexpr std::uint64_t DIGEST_BODY_LIMIT = 64 * 1024;

// The whole body of a successful GET, up to body_limit (unset: the client's
// bound, sized for releases).
core::Task<std::string> download(
    core::HttpClient& client, std::string const& url, std::optional<std::uint64_t> body_limit = std::nullopt)
{
    // A named request: g++ 12 frees a braced temporary in a co_await twice.
    core::HttpRequest request;
    request.url = url;
    request.body_limit = body_limit;
    core::HttpResponse response;
    try {
        // Failures in sending the request or in check_status are rethrown with the URL as context.
        // They are caught apart from body-read failures below, so the message says which step
        // failed.
        response = co_await client.request(std::move(request));
        response.check_status();
    } catch (core::Error& failure) {
        throw std::move(failure).context(fmt::format("download {}", url));
    }
    try {
        co_return response.read_body();
    } catch (core::Error& failure) {
        throw std::move(failure).context(fmt::format("read body from {}", url));
    }
}

// The piece after the last blank of the trimmed text; the whole text when it has none.
std::string last_word(std::string_view text)
{
    // For example, "vorla 1.4.0\n" gives "1.4.0", and a bare "1.4.0" gives itself. Only spaces
    // count as blanks, so words joined by a tab stay one piece.
    text = core::trim_white_space(text);
    auto blank = text.rfind(' ');
    return std::string(blank == std::string_view::npos ? text : text.substr(blank + 1));
}

}

// Shared by check_elf; the byte count lets the user tell an empty reply or a small error page from
// a real binary.
core::Error not_elf_error(std::size_t bytes)
{
    return core::Error::format(
        "downloaded file is not a Linux executable ({} bytes) — is the releases host serving a binary at this URL?",
        bytes);
}

bool matches_published_sha256(std::string_view body, std::string_view published)
{
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // Takes the first run of non-space characters, so both a bare digest and a "<digest>  vorla"
    // line work, with leading blanks and a trailing name or newline skipped.
    std::size_t start = 0;
    while (start < published.size() && is_space(published[start]))
        ++start;
    std::size_t end = start;
    while (end < published.size() && !is_space(published[end]))
        ++end;
    auto digest_text = published.substr(start, end - start);

    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(body.data()), body.size(), digest.data());
    // SHA-256 gives 32 bytes, so the token must be exactly 64 hex characters. Empty published text
    // gives an empty token and fails here.
    if (digest_text.size() != 2 * digest.size())
        return false;
    // Each byte is compared as two lower-case hex digits, with the published character lower-cased
    // first, so "AB" and "ab" both match byte 0xab.
    for (std::size_t i = 0; i < digest.size(); ++i) {
        auto expected = fmt::format("{:02x}", digest[i]);
        for (std::size_t j = 0; j < 2; ++j) {
            if (std::tolower(static_cast<unsigned char>(digest_text[2 * i + j])) != expected[j])
                return false;
        }
    }
    return true;
}

core::Task<> cmd_upgrade(std::string const& version, std::optional<std::string> const& from, bool force)
{
    // --from is trimmed and stripped of trailing slashes; without it the releases base from the
    // API is used. For example, base "<base>/" and version "1.4.0" give "<base>/1.4.0/vorla".
    auto base = from ? without_trailing_slashes(core::trim_white_space(*from)) : api::releases_base_url();
    auto url = fmt::format("{}/{}/vorla", base, version);
    write_stdout(fmt::format("↓ fetching vorla {} from {} …\n", version, url));

    // Building the client can fail, so it is wrapped to give that failure the same "download
    // <url>" context as a failed request.
    std::optional<core::HttpClient> client;
    try {
        client.emplace();
    } catch (core::Error& failure) {
        throw std::move(failure).context(fmt::format("download {}", url));
    }
    auto body = co_await download(*client, url);
    check_elf(body);
    // Nothing downloaded is written out or run before it matches the digest
    // published beside it.
    auto published = co_await download(*client, url + ".sha256", DIGEST_BODY_LIMIT);
    if (!matches_published_sha256(body, published))
        throw core::Error(UNTOUCHED_CHECKSUM);

    // VERSION is the running build's version, compared as text against what the new binary
    // reports.
    co_await swap_in_upgrade(body, VERSION, force);
}

core::Task<> swap_in_upgrade(std::string const& body, std::string const& running_version, bool force)
{
    // Checked again because this coroutine is called with a body directly, not only from
    // cmd_upgrade.
    check_elf(body);
    // Runs before anything is written to the staging path.
    refuse_a_folder_others_can_change("upgrade");

    // Root's alone, and runnable, from the moment it exists: root runs it next.
    if (auto error = core::write_file_atomically(UPGRADE_STAGING_FILE, body, 0700, core::NewFileMode::Exact)) {
        // A normal user writing into /usr/local/bin gets permission denied, which becomes the
        // advice to use sudo. Other write failures keep the path as context.
        if (is_permission_denied(error))
            throw core::Error("vorla upgrade must run as root — try: sudo vorla upgrade");
        throw wrap_io_error(error, fmt::format("stage new binary at {}", UPGRADE_STAGING_FILE));
    }

    // --version with no input and captured output proves the binary starts on this machine, and
    // gives its version without it waiting on stdin.
    core::ChildCommand test_run {
        .program = UPGRADE_STAGING_FILE,
        .arguments = { "--version" },
        .input = core::ChildStream::null(),
        .output = core::ChildStream::capture(),
        .error = core::ChildStream::capture(),
    };
    std::optional<core::ChildExit> exit;
    try {
        exit = co_await core::run_child(test_run);
    } catch (core::Error const&) {
        // Could not start: not an executable this machine runs.
    }
    // A failed start and a non-zero exit are treated alike: the staged file is removed first.
    if (!exit || !exit->success()) {
        remove_staging_file();
        throw core::Error(UNTOUCHED_NOT_RUN);
    }
    auto new_version = last_word(core::decode_output(exit->output));

    // With running "1.4.0", new "1.4.0" and no --force, the staged file is removed and nothing is
    // replaced or restarted.
    if (new_version == running_version && !force) {
        remove_staging_file();
        write_stdout(fmt::format("✓ already up to date (v{}) — use --force to reinstall\n", running_version));
        co_return;
    }

    // The new executable reaches the same users as the one it replaces: the
    // group's. An install older than the group gets it, and its operator in it.
    auto group = co_await net_admin_group_or_note();
    // Without a group, gid stays unset and restrict_executable is given none.
    std::optional<gid_t> gid;
    if (group)
        gid = group->gid;
    // The name only ever points at root's file with its final rights.
    restrict_executable(UPGRADE_STAGING_FILE, gid);
    // Applied to the staged file, so the installed name gains it in the same step as the new
    // contents.
    co_await grant_net_admin(UPGRADE_STAGING_FILE);
    replace_installed_executable(UPGRADE_STAGING_FILE, fmt::format("replace {}", INSTALLED_EXECUTABLE));

    // Operators are admitted only when a group exists; created tells admit_operators whether it is
    // new.
    if (group)
        co_await admit_operators(group->created);
    write_stdout(
        fmt::format("✅ upgraded vorla: v{} → v{}  ({})\n", running_version, new_version, INSTALLED_EXECUTABLE));
    // The note on who brings tunnels up is shown when there is no group or it was just created.
    if (!group || group->created)
        write_stdout(who_brings_tunnels_up(gid));
    co_await restart_services();
}

core::Task<> restart_services()
{
    // vorlad is checked before vorla. Only the first active unit is restarted, after which the
    // coroutine returns.
    for (char const* unit : { "vorlad", "vorla" }) {
        // Braced lists stay out of co_await expressions: g++ 12 cannot keep their arrays.
        std::vector<std::string> query { "is-active", "--quiet", unit };
        auto active = co_await run_program("systemctl", std::move(query));
        // is-active --quiet exits non-zero for an inactive or unknown unit, so that unit is
        // skipped.
        if (!active.success())
            continue;
        // A failed restart is only noted: the binary is already replaced, so the upgrade stands.
        std::optional<core::Error> failure;
        try {
            std::vector<std::string> restart { "restart", unit };
            co_await run_systemctl(std::move(restart));
        } catch (core::Error& error) {
            failure = std::move(error);
        }
        if (failure) {
            print_note(fmt::format("   note: could not restart {} ({}) — run `sudo systemctl restart {}`\n", unit,
                failure->message(), unit));
        } else {
            std::fputs(fmt::format("   restarted {} — now on the new version\n", unit).c_str(), stdout);
            std::fflush(stdout);
        }
        co_return;
    }
    // Reached only when neither unit is active.
    std::fputs("   restart the agent to pick it up: `sudo systemctl restart vorla` (if enabled), "
               "or `vorla down && vorla up`\n",
        stdout);
    std::fflush(stdout);
}

}
