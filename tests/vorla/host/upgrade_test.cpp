#include "vorla/host/upgrade.hpp"

#include "host_lines.hpp"
#include "host_sandbox.hpp"
#include "matchers.hpp"
#include "test_support.hpp"

#include <vorla-core/http/server.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <thread>

namespace vorla::node {
namespace {

using namespace test::matchers;
using test::granted_line;
using test::HostSandbox;

// Hashes with OpenSSL's one-shot SHA256 and renders the 32-byte digest as 64 lowercase hex
// characters, two per byte through {:02x}. The suite uses this form to build the published digest
// files.
std::string sha256_hex(std::string_view bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    std::string hex;
    for (auto byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// Uppercases a copy of the text. The cast to unsigned char keeps bytes above 0x7f from reaching
// toupper as negative values, which is undefined behaviour. The tests use it to show that digests
// are compared without regard to case.
std::string upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The releases host on loopback: "/releases/<version>/<file>" from a table,
// 404 for anything else.
class FakeReleases {
public:
    // Members are initialized in declaration order, so the context exists before the work guard
    // and the server bind to it. The thread starts run() only after the server is bound. The work
    // guard keeps run() from returning while no handler is queued.
    explicit FakeReleases(std::map<std::string, std::string> files)
        : m_files(std::move(files))
        , m_work(boost::asio::make_work_guard(m_context))
        , m_server(bind())
        , m_thread([this] { m_context.run(); })
    {
        // Starts serving once the context thread is already running.
        m_server.start();
    }
    // Teardown order: stop the server, then stop the context so run() returns despite the work
    // guard, then join the thread before any member it uses is destroyed.
    ~FakeReleases()
    {
        m_server.stop();
        m_context.stop();
        m_thread.join();
    }

    std::string base() const { return fmt::format("http://127.0.0.1:{}/releases", m_server.local_endpoint().port()); }

private:
    core::HttpServer bind()
    {
        core::Router router;
        router.add("GET", "/releases/:version/:file", [this](core::Request request) -> core::Task<core::Response> {
            // Keys are "version/file", so GET /releases/wrong/vorla.sha256 looks up
            // "wrong/vorla.sha256". An absent key such as "missing/vorla" gets 404.
            auto found = m_files.find(request.path_param("version") + "/" + request.path_param("file"));
            if (found == m_files.end())
                co_return core::Response::text(404, "Not Found");
            // The stored bytes are returned as they are, including the empty body for
            // "empty/vorla".
            core::Response response { 200, {}, found->second };
            response.headers.set("content-type", "application/octet-stream");
            co_return response;
        });
        // Port 0 on loopback lets the system choose a free port.
        return core::HttpServer::bind(m_context.get_executor(),
            { boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0) }, std::move(router));
    }

    // Const and filled before the thread starts, so the server thread reads it without a lock.
    std::map<std::string, std::string> const m_files;
    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    core::HttpServer m_server;
    std::thread m_thread;
};

// Starts like an executable, but no machine runs it.
std::string const FOREIGN_ELF = std::string("\x7f"
                                            "ELF\x02\x01\x01",
                                    7)
    + std::string(200, '\x5a');
// Served where a binary is expected, to check that an HTML answer is refused.
std::string const HTML = "<!doctype html>\n<html><body>Not a release</body></html>\n";

// The fixture skips every test when the sandbox can't be made. All tests share one releases
// server.
class Upgrade : public ::testing::Test {
protected:
    // Runs once before the suite and reads the real release. Each table key is one case: "wrong"
    // publishes the digest of HTML, and "garbled" drops the first hex character so that 63 remain.
    // "foreign" publishes a correct bare digest with no file name. "0.2.1" publishes the real
    // digest in uppercase, which must be accepted.
    static void SetUpTestSuite()
    {
        auto release = test::read_file(VORLA_RELEASE);
        // The digest is taken before the release bytes are moved into the table below.
        auto digest = sha256_hex(release);
        // Heap-allocated so it outlives the individual tests; TearDownTestSuite deletes it.
        s_releases = new FakeReleases({
            { "html/vorla", HTML },
            { "latest/vorla", HTML },
            { "tiny/vorla", std::string("\x7f"
                                        "EL") },
            { "empty/vorla", "" },
            { "unsigned/vorla", FOREIGN_ELF },
            { "wrong/vorla", FOREIGN_ELF },
            { "wrong/vorla.sha256", sha256_hex(HTML) + "  vorla\n" },
            { "garbled/vorla", FOREIGN_ELF },
            { "garbled/vorla.sha256", sha256_hex(FOREIGN_ELF).substr(1) + "  vorla\n" },
            { "oversized/vorla", FOREIGN_ELF },
            // No digest line is that long.
            { "oversized/vorla.sha256", std::string(64 * 1024 + 1, 'a') },
            { "foreign/vorla", FOREIGN_ELF },
            { "foreign/vorla.sha256", sha256_hex(FOREIGN_ELF) },
            { "0.2.1/vorla", std::move(release) },
            { "0.2.1/vorla.sha256", upper(digest) + "  vorla\n" },
        });
    }
    static void TearDownTestSuite()
    {
        // Deleting the server stops and joins its thread.
        delete s_releases;
        s_releases = nullptr;
    }

    void SetUp() override
    {
        // A non-empty reason skips the test, e.g. when not root or when unshare --mount fails.
        SKIP_UNLESS_ABLE(HostSandbox::unavailable_reason());
    }

    static std::string base() { return s_releases->base(); }

    static std::string fetching(std::string const& version)
    {
        // The first line upgrade prints; fetching("html") gives "↓ fetching vorla html from
        // <base>/html/vorla …\n".
        return fmt::format("↓ fetching vorla {} from {}/{}/vorla …\n", version, base(), version);
    }

    static test::ProcessOptions without_releases_setting()
    {
        test::ProcessOptions options;
        // Sets VORLA_RELEASES_URL to nullopt so that any value from this machine is left out. The
        // base then comes from --from or from a value a case sets itself.
        options.env["VORLA_RELEASES_URL"] = std::nullopt;
        // Generous limit: the real release is downloaded and run inside the sandbox.
        options.timeout = std::chrono::minutes(5);
        return options;
    }

    // A node's host: only the agent's unit is active, and groupadd and
    // usermod act on the sandbox's users.
    static void agent_host_with_group_tools(HostSandbox& sandbox)
    {
        sandbox.stand_in("setcap");
        // Exits 3 for "is-active --quiet vorlad" and 0 for everything else, so vorlad reads
        // inactive and vorla reads active.
        sandbox.stand_in("systemctl", 0, { { "is-active --quiet vorlad", 3 } });
        for (char const* name : { "groupadd", "usermod" })
            sandbox.pass_through(name);
    }

    static inline FakeReleases* s_releases = nullptr;
};

// Capability granted to the staged file, before it takes the installed name.
constexpr char const* SET_STAGED = "setcap cap_net_admin+ep /usr/local/bin/.vorla.upgrade";

// copy_of: the file whose size it has.
std::string installed_file_line(std::string const& path = "/usr/local/bin/vorla",
    std::string const& mode_and_group = "750 vorla", std::string const& copy_of = VORLA_RELEASE)
{
    // Expected "path mode group size" line, with the size read from copy_of on disk. With the
    // defaults it is "/usr/local/bin/vorla 750 vorla <size of VORLA_RELEASE>".
    return path + " " + mode_and_group + " " + std::to_string(std::filesystem::file_size(copy_of));
}

TEST_F(Upgrade, RefusesWhatIsNotAVerifiedRunnableExecutableAndTouchesNothing)
{
    struct Case {
        std::string version;
        std::string error; // {} stands for the release URL
    };
    std::string const untouched = "aborting, your current install is untouched\n";
    // "tiny" (3 bytes) and "empty" (0 bytes) have no .sha256, yet they fail the executable check,
    // not with a 404. "unsigned" is a valid-looking file whose digest file is missing. "oversized"
    // fails while reading the 64 KiB + 1 digest body. "foreign" passes its digest check but cannot
    // run.
    Case const cases[] = {
        { "html",
            fmt::format("downloaded file is not a Linux executable ({} bytes) — is the releases host serving a "
                        "binary at this URL?\n",
                HTML.size()) },
        { "tiny",
            "downloaded file is not a Linux executable (3 bytes) — is the releases host serving a binary at this "
            "URL?\n" },
        { "empty",
            "downloaded file is not a Linux executable (0 bytes) — is the releases host serving a binary at this "
            "URL?\n" },
        { "missing", "download {}\n\nCaused by:\n    HTTP status client error (404 Not Found) for url ({})\n" },
        { "unsigned",
            "download {}.sha256\n\nCaused by:\n    HTTP status client error (404 Not Found) for url ({}.sha256)\n" },
        { "wrong", "downloaded file does not match its published SHA-256 checksum — " + untouched },
        { "garbled", "downloaded file does not match its published SHA-256 checksum — " + untouched },
        { "oversized",
            "read body from {}.sha256\n\nCaused by:\n    0: error reading a body from connection\n    1: the answer "
            "is larger than 64 KiB, the most this request takes\n" },
        { "foreign", "the downloaded binary did not run — " + untouched },
    };
    // One sandbox for every case; each run clears the recorded calls and the output files.
    HostSandbox sandbox;
    sandbox.stand_in("setcap");
    sandbox.stand_in("systemctl");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.version);
        auto url = fmt::format("{}/{}/vorla", base(), c.version);
        auto error = c.error;
        // Replaces every "{}" with the URL, since "missing" and "unsigned" each hold two. The URL
        // itself holds no "{}", so the loop ends.
        for (auto at = error.find("{}"); at != std::string::npos; at = error.find("{}"))
            error.replace(at, 2, url);
        // A sandbox setup of "" leaves the tmpfs directories empty, so any file afterwards would
        // come from the upgrade.
        auto run = sandbox.run("", "vorla upgrade " + c.version + " --from " + base(), without_releases_setting());
        EXPECT_EQ(run.process.status, 1);
        EXPECT_EQ(run.process.out, fetching(c.version));
        EXPECT_EQ(run.process.err, "Error: " + error);
        EXPECT_THAT(run.files, IsEmpty());
        EXPECT_THAT(run.calls, IsEmpty());
    }
}

// The base is trimmed of surrounding whitespace and trailing slashes. In case 1, "  <base>///  "
// gives "<base>/html/vorla". With no version, case 2 fetches "latest" from the VORLA_RELEASES_URL
// value. Cases 3 and 4 trim to an empty base, so the URL "/html/vorla" fails to download. Case 4
// also shows that --from overrides the setting.
TEST_F(Upgrade, BuildsTheReleaseUrlFromTheTrimmedBase)
{
    struct Case {
        std::string arguments;
        std::optional<std::string> releases_setting;
        std::string fetched; // the URL, {} standing for the base
        std::string error_start;
    };
    Case const cases[] = {
        { "html --from '  {}///  '", std::nullopt, "{}/html/vorla", "Error: downloaded file is not a Linux" },
        { "", "{}//", "{}/latest/vorla", "Error: downloaded file is not a Linux" },
        { "html --from ''", std::nullopt, "/html/vorla", "Error: download /html/vorla\n\nCaused by:\n" },
        { "html --from ///", "{}", "/html/vorla", "Error: download /html/vorla\n\nCaused by:\n" },
    };
    HostSandbox sandbox;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Only the first "{}" is replaced; each case text holds at most one.
        auto with_base = [](std::string text) {
            if (auto at = text.find("{}"); at != std::string::npos)
                text.replace(at, 2, base());
            return text;
        };
        auto options = without_releases_setting();
        if (c.releases_setting)
            options.env["VORLA_RELEASES_URL"] = with_base(*c.releases_setting);
        auto run = sandbox.run("", "vorla upgrade " + with_base(c.arguments), options);
        // The printed version is "latest" for the empty arguments; every other case names "html".
        auto version = c.arguments.empty() ? std::string("latest") : std::string("html");
        EXPECT_EQ(run.process.status, 1);
        EXPECT_EQ(run.process.out, fmt::format("↓ fetching vorla {} from {} …\n", version, with_base(c.fetched)));
        EXPECT_THAT(run.process.err, StartsWith(c.error_start));
    }
}

// The release reports the same version, 0.2.1, as the running build, so without --force nothing is
// staged, written or called.
TEST_F(Upgrade, TheRunningVersionIsAlreadyUpToDateWithoutForce)
{
    HostSandbox sandbox;
    sandbox.stand_in("setcap");
    sandbox.stand_in("systemctl");
    auto run = sandbox.run("", "vorla upgrade 0.2.1 --from " + base(), without_releases_setting());
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.process.out, fetching("0.2.1") + "✓ already up to date (v0.2.1) — use --force to reinstall\n");
    EXPECT_THAT(run.files, IsEmpty());
    EXPECT_THAT(run.calls, IsEmpty());
}

// vorlad is checked first. When it is active (default status 0), only vorlad is restarted and
// vorla is never checked. When neither unit is active, a hint is printed. A failed restart only
// adds a note on stderr; the exit status stays 0 in all three cases.
TEST_F(Upgrade, ForceReplacesTheExecutableAndRestartsTheFirstActiveUnit)
{
    struct Case {
        std::string name;
        std::map<std::string, int> systemctl;
        std::vector<std::string> systemctl_calls;
        std::string restart_out;
        std::string restart_err;
    };
    Case const cases[] = {
        { "both active", {}, { "systemctl is-active --quiet vorlad", "systemctl restart vorlad" },
            "   restarted vorlad — now on the new version\n", "" },
        { "neither active", { { "is-active --quiet vorlad", 3 }, { "is-active --quiet vorla", 3 } },
            { "systemctl is-active --quiet vorlad", "systemctl is-active --quiet vorla" },
            "   restart the agent to pick it up: `sudo systemctl restart vorla` (if enabled), or `vorla down && "
            "vorla up`\n",
            "" },
        { "restart fails", { { "is-active --quiet vorlad", 3 }, { "restart vorla", 1 } },
            { "systemctl is-active --quiet vorlad", "systemctl is-active --quiet vorla", "systemctl restart vorla" },
            "",
            "   note: could not restart vorla (systemctl [\"restart\", \"vorla\"] failed) — run `sudo systemctl "
            "restart vorla`\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HostSandbox sandbox;
        sandbox.stand_in("setcap");
        sandbox.stand_in("systemctl", 0, c.systemctl);
        // A host installed with the group: the new executable keeps it.
        auto run = sandbox.run("/usr/sbin/groupadd --system vorla\necho old > /usr/local/bin/vorla",
            "vorla upgrade 0.2.1 --force --from " + base(), without_releases_setting());
        EXPECT_EQ(run.process.status, 0) << run.process.err;
        EXPECT_EQ(run.process.out,
            fetching("0.2.1") + granted_line() + "✅ upgraded vorla: v0.2.1 → v0.2.1  (/usr/local/bin/vorla)\n"
                + c.restart_out);
        EXPECT_EQ(run.process.err, c.restart_err);
        // The 4-byte "old" file is replaced by the release, mode 750 and group vorla.
        EXPECT_THAT(run.files, ElementsAre(installed_file_line()));
        // setcap on the staged file precedes every systemctl call.
        std::vector<std::string> calls { SET_STAGED };
        calls.insert(calls.end(), c.systemctl_calls.begin(), c.systemctl_calls.end());
        EXPECT_EQ(run.calls, calls);
    }
}

TEST_F(Upgrade, WithoutRightsTheDownloadIsRefusedAndTheDirectoryUnchanged)
{
    HostSandbox sandbox;
    sandbox.stand_in("setcap");
    sandbox.stand_in("systemctl");
    auto run = sandbox.run("echo old > /usr/local/bin/vorla\nchmod 0555 /usr/local/bin",
        "vorla_without_rights upgrade 0.2.1 --force --from " + base(), without_releases_setting());
    EXPECT_EQ(run.process.status, 1);
    EXPECT_EQ(run.process.out, fetching("0.2.1"));
    EXPECT_EQ(run.process.err, "Error: vorla upgrade must run as root — try: sudo vorla upgrade\n");
    // The untouched old file: "old\n" is 4 bytes.
    EXPECT_THAT(run.files, ElementsAre("/usr/local/bin/vorla 644 root 4"));
    EXPECT_THAT(run.calls, IsEmpty());
}

// The install has no vorla group. Upgrade makes the group before staging, admits the SUDO_USER
// with usermod after the setcap, then checks and restarts the units.
TEST_F(Upgrade, OntoAnInstallOlderThanTheGroupMakesItAndAdmitsTheOperatorWhateverTheUmask)
{
    HostSandbox sandbox;
    agent_host_with_group_tools(sandbox);
    auto options = without_releases_setting();
    // The operator admitted to the group comes from SUDO_USER.
    options.env["SUDO_USER"] = "alice";
    auto run = sandbox.run("/usr/sbin/useradd -M -N alice\necho old > /usr/local/bin/vorla\n"
                           "chmod 0755 /usr/local/bin/vorla",
        "umask 0\nvorla upgrade 0.2.1 --force --from " + base(), options);
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.process.out,
        fetching("0.2.1") + granted_line() + "✅ upgraded vorla: v0.2.1 → v0.2.1  (/usr/local/bin/vorla)\n"
            + test::who_lines("alice") + "   restarted vorla — now on the new version\n");
    EXPECT_EQ(run.process.err, "");
    EXPECT_THAT(run.files, ElementsAre(installed_file_line()));
    EXPECT_THAT(run.calls,
        ElementsAre("groupadd --system vorla", SET_STAGED, "usermod -aG vorla alice",
            "systemctl is-active --quiet vorlad", "systemctl is-active --quiet vorla", "systemctl restart vorla"));
}

// A node enabled for bob by an install older than the group, upgraded from
// a root shell: its unit names no group, so bob is let into it, or the
// restarted service could no longer run the executable.
TEST_F(Upgrade, OntoAnEnabledInstallOlderThanTheGroupKeepsTheUnitsUserAbleToRunIt)
{
    HostSandbox sandbox;
    agent_host_with_group_tools(sandbox);
    auto options = without_releases_setting();
    // A root shell: no SUDO_USER, so the user to admit must come from the unit's User=bob.
    options.env["SUDO_USER"] = std::nullopt;
    std::string const old_unit = "[Unit]\nDescription=vorla agent (home node)\n\n[Service]\nType=simple\nUser=bob\n"
                                 "AmbientCapabilities=CAP_NET_ADMIN\nCapabilityBoundingSet=CAP_NET_ADMIN\n"
                                 "ExecStart=/usr/local/bin/vorla up --file /home/bob/vorla.yml --interface wg0\n";
    // The old unit names bob and no group. The snippet then runs the new executable as bob, with
    // only the groups from the sandbox's /etc/group, and only if the upgrade succeeded.
    auto run = sandbox.run("/usr/sbin/useradd -M -N bob\necho old > /usr/local/bin/vorla\nchmod 0755 /usr/local/bin/vorla\n"
                           "printf '%s' "
            + test::shell_quote(old_unit) + " > /etc/systemd/system/vorla.service",
        "vorla upgrade 0.2.1 --force --from " + base()
            + " && setpriv --reuid=bob --regid=users --init-groups /usr/bin/env /usr/local/bin/vorla --version",
        options);
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_THAT(run.process.out, HasSubstr("group vorla (bob)"));
    EXPECT_THAT(run.process.out, ::testing::EndsWith("vorla 0.2.1\n"));
    EXPECT_THAT(run.calls, Contains("usermod -aG vorla bob"));
    // The unit file is left byte for byte as it was.
    EXPECT_EQ(run.unit, old_unit);
}

// An install older than the group: capable and runnable by anyone, and a
// hard link to it. The replaced file keeps living for the link, but without
// its capability and for root alone; the new one has the capability from
// before it takes the name.
TEST_F(Upgrade, LeavesNoCapableCopyOfTheReplacedExecutable)
{
    HostSandbox sandbox;
    agent_host_with_group_tools(sandbox);
    sandbox.pass_through("setcap");
    // The old install is a copy of $VORLA, capable and mode 0755, with a hard link old-vorla that
    // shares its inode.
    auto run = sandbox.run("cp \"$VORLA\" /usr/local/bin/vorla\nchmod 0755 /usr/local/bin/vorla\n"
                           "/usr/sbin/setcap cap_net_admin+ep /usr/local/bin/vorla\n"
                           "ln /usr/local/bin/vorla /usr/local/bin/old-vorla",
        "vorla upgrade 0.2.1 --force --from " + base() + " && /usr/sbin/getcap /usr/local/bin/vorla /usr/local/bin/old-vorla",
        without_releases_setting());
    ASSERT_EQ(run.process.status, 0) << run.process.err;
    // getcap prints only files that have capabilities, so this ending shows old-vorla has none
    // left.
    EXPECT_THAT(run.process.out, ::testing::EndsWith("\n/usr/local/bin/vorla cap_net_admin=ep\n"));
    EXPECT_THAT(run.calls, Contains(SET_STAGED));
    // Sorted listing: old-vorla, now 700 root and sized like VORLA_EXECUTABLE, precedes the new
    // vorla.
    EXPECT_THAT(run.files,
        ElementsAre(installed_file_line("/usr/local/bin/old-vorla", "700 root", VORLA_EXECUTABLE), installed_file_line()));
}

// A folder others can change lets them put their own program under the
// executable's name, staged file or installed one alike.
TEST_F(Upgrade, RefusesAFolderOthersCanChangeBeforeStagingAnything)
{
    HostSandbox sandbox;
    agent_host_with_group_tools(sandbox);
    // A setgid directory that group staff may write to.
    auto run = sandbox.run("echo old > /usr/local/bin/vorla\nchgrp staff /usr/local/bin\nchmod 2775 /usr/local/bin",
        "vorla upgrade 0.2.1 --force --from " + base(), without_releases_setting());
    EXPECT_EQ(run.process.status, 1);
    EXPECT_EQ(run.process.err,
        "Error: refusing to upgrade into /usr/local/bin: /usr/local/bin can be changed by others (group staff may "
        "write to it), who could put their own program under the capable executable's name — make it root's alone "
        "first: sudo chown root /usr/local/bin && sudo chmod go-w /usr/local/bin\n");
    // Refused before anything is staged: the old file stays, and not even groupadd is called.
    EXPECT_THAT(run.files, ElementsAre("/usr/local/bin/vorla 644 root 4"));
    EXPECT_THAT(run.calls, IsEmpty());
}

// Only the first whitespace-separated word counts, and it must equal the 64-character digest in
// either case. Leading whitespace and a tab before the name are accepted. 63 or 65 characters,
// another digest, a digest that isn't first, and an empty body all fail.
TEST(PublishedSha256, AcceptsTheDigestInEitherCaseAsTheFirstWordOnly)
{
    std::string const body = "release bytes";
    auto digest = sha256_hex(body);
    struct Case {
        std::string published;
        bool matches;
    };
    Case const cases[] = {
        { digest, true },
        { upper(digest) + "  vorla\n", true },
        { "\n " + digest + "\tvorla", true },
        { digest.substr(0, 63), false },
        { digest + "0", false },
        { sha256_hex("other bytes"), false },
        { "vorla  " + digest, false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(matches_published_sha256(body, c.published), c.matches) << c.published;
}

}
}
