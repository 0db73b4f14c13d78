#include "vorla/host/host_setup.hpp"

#include "host_lines.hpp"
#include "host_sandbox.hpp"
#include "matchers.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace vorla::node {
namespace {

using namespace test::matchers;
using test::HostSandbox;
using test::granted_line;
using test::tunnels_need_root;
using test::who_lines;

// What a successful install prints. It starts with a newline and sits after granted_line() and
// before who_lines() in the expected output, or before ROOT_ONLY_LINES when no group could be
// made.
constexpr char const* INSTALLED_LINES = "\n✅ vorla installed to /usr/local/bin/vorla\n"
                                        "   Next:\n"
                                        "     vorla auth --token <token>   # rootless — join the edge, once\n"
                                        "     vorla up                     # rootless — bring up the tunnel now\n"
                                        "     sudo vorla enable            # start on boot (runs as you, not root)\n";

// Printed in place of who_lines() when group vorla could not be made, so the executable stays
// root's alone.
constexpr char const* ROOT_ONLY_LINES = "   Tunnels: only root can run /usr/local/bin/vorla until group vorla exists:\n"
                                        "     sudo groupadd --system vorla && sudo vorla install\n";

// A setup line that makes the group beforehand, so install must not call groupadd again.
constexpr char const* MAKE_GROUP = "/usr/sbin/groupadd --system vorla";
// A setup line that makes a user with no home directory (-M) and no group of its own (-N), so the
// only group it can join is the one install makes.
constexpr char const* MAKE_ALICE = "/usr/sbin/useradd -M -N alice";

// The recorded setcap call targets the staged name, not the final path; the second test checks
// that the rename carries the capability over.
constexpr char const* SET_STAGED = "setcap cap_net_admin+ep /usr/local/bin/.vorla.install";

constexpr char const* SETCAP_FAILED
    = "note: `setcap` failed. Install libcap2-bin and re-run, or `vorla up` will need sudo:\n"
      "  sudo apt install libcap2-bin && sudo setcap cap_net_admin+ep /usr/local/bin/vorla\n";

// Expected for every SUDO_USER that enable refuses: unset, empty, root, or a name with a stray
// high byte.
constexpr char const* ENABLE_AS_USER
    = "Error: run as: sudo vorla enable  (from your normal user, so the service runs as you — not root)\n";

// A minimal node file; its `node: home` is what puts "home node" in the Description of
// expected_unit.
constexpr char const* NODE_FILE = "server: https://edge.example.com\nnode: home\nservices: {}\n";

// The "path mode group size" line of a copy of the built executable.
std::string installed_file_line(
    std::string const& mode_and_group = "750 vorla", std::string const& path = "/usr/local/bin/vorla")
{
    // The size comes from the built executable, so a line like "/usr/local/bin/vorla 750 vorla
    // <size>" proves the installed file is a full copy and not the old content. It also proves the
    // file got the expected mode and group.
    return path + " " + mode_and_group + " " + std::to_string(std::filesystem::file_size(VORLA_EXECUTABLE));
}

std::string expected_unit(std::string const& exec_start_tail)
{
    // Only ExecStart varies between cases. SupplementaryGroups=vorla is why the enable tests
    // expect groupadd before systemctl daemon-reload.
    return "[Unit]\n"
           "Description=vorla agent (home node)\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "User=alice\n"
           "AmbientCapabilities=CAP_NET_ADMIN\n"
           "CapabilityBoundingSet=CAP_NET_ADMIN\n"
           "SupplementaryGroups=vorla\n"
           "ExecStart=/usr/local/bin/vorla up --file "
        + exec_start_tail
        + "\n"
          "Restart=on-failure\n"
          "RestartSec=5\n"
          "RestartPreventExitStatus=78\n"
          "\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n";
}

// Shared fixture. One sandbox serves every case of a test, so setup scripts must not depend on
// state left by an earlier case beyond what they reset themselves.
class HostSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips, with the sandbox's stated reason, on hosts where a sandbox cannot be built.
        SKIP_UNLESS_ABLE(HostSandbox::unavailable_reason());
    }

    void all_stand_ins(int status = 0)
    {
        for (char const* name : { "setcap", "modprobe", "systemctl" })
            m_sandbox.stand_in(name, status);
        group_tools(m_sandbox);
    }

    // Static so that tests building their own sandbox can give it the same real group tools.
    static void group_tools(HostSandbox& sandbox)
    {
        for (char const* name : { "groupadd", "usermod" })
            sandbox.pass_through(name);
    }

    // A null user leaves SUDO_USER unset, which the enable refusal test traces as "(unset)". The
    // working directory is the sandbox, so a relative --file, or the default vorla.yml, resolves
    // against files written there.
    test::ProcessOptions as_sudo_user(std::optional<std::string> user = "alice")
    {
        test::ProcessOptions options;
        options.env["SUDO_USER"] = std::move(user);
        options.cwd = m_sandbox.dir();
        return options;
    }

    HostSandbox m_sandbox;
};

// Each case sets up users, a group, an old executable and maybe an old unit, then runs install
// under umask 0. The modes checked afterwards must therefore come from install itself and not from
// the umask.
TEST_F(HostSetup, InstallGivesTheCapableExecutableToGroupVorlaAloneWhateverTheUmask)
{
    struct Case {
        std::string name;
        std::string setup;
        std::optional<std::string> sudo_user;
        std::vector<std::string> calls;
        std::string members;
        // A boot unit written before the unit ran with the group, and its mode.
        std::string old_unit = {};
        std::string unit_mode = "644";
    };
    // A unit from before the group existed: it runs as bob and names no SupplementaryGroups, so
    // bob must join the group or the unit could no longer run the executable.
    std::string const bobs_unit = "[Service]\nType=simple\nUser=bob\nAmbientCapabilities=CAP_NET_ADMIN\n"
                                  "ExecStart=/usr/local/bin/vorla up --file /home/bob/vorla.yml --interface wg0\n";
    Case const cases[] = {
        { "the operator who ran sudo joins the group made for it", MAKE_ALICE, "alice",
            { "groupadd --system vorla", SET_STAGED, "usermod -aG vorla alice", "modprobe wireguard" }, "alice" },
        { "an existing group is kept, and a root shell admits nobody", MAKE_GROUP, std::nullopt,
            { SET_STAGED, "modprobe wireguard" }, "no members yet" },
        { "the user of a unit that names no group joins it too, so that the unit still starts",
            std::string(MAKE_ALICE) + "\n/usr/sbin/useradd -M -N bob", "alice",
            { "groupadd --system vorla", SET_STAGED, "usermod -aG vorla alice", "usermod -aG vorla bob",
                "modprobe wireguard" },
            "alice, bob", bobs_unit },
        { "a unit that other users could write admits no one", std::string(MAKE_ALICE) + "\n/usr/sbin/useradd -M -N bob",
            "alice",
            { "groupadd --system vorla", SET_STAGED, "usermod -aG vorla alice", "modprobe wireguard" }, "alice",
            bobs_unit, "666" },
    };
    all_stand_ins();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::ProcessOptions options;
        options.env["SUDO_USER"] = c.sudo_user;
        // Every case starts with a few bytes of "old" at the install path; the expected size of
        // the built executable shows the file was replaced.
        auto setup = c.setup + "\necho old > /usr/local/bin/vorla";
        // printf '%s' writes the unit with no trailing newline, so its size is exactly
        // old_unit.size(). The unchanged mode and size in the expected listing show install leaves
        // the unit as it was.
        if (!c.old_unit.empty())
            setup += "\nprintf '%s' " + test::shell_quote(c.old_unit) + " > /etc/systemd/system/vorla.service\nchmod "
                + c.unit_mode + " /etc/systemd/system/vorla.service";
        auto run = m_sandbox.run(setup, "umask 0\nvorla install", options);
        ASSERT_EQ(run.process.status, 0) << run.process.err;
        EXPECT_EQ(run.process.out, granted_line() + INSTALLED_LINES + who_lines(c.members));
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(run.calls, c.calls);
        // The modules-load file is 10 bytes, the length of "wireguard\n", which module_list also
        // holds. The listing is expected in the order module file, unit, then executable.
        std::vector<std::string> files { "/etc/modules-load.d/wireguard.conf 644 root 10" };
        if (!c.old_unit.empty())
            files.push_back(
                "/etc/systemd/system/vorla.service " + c.unit_mode + " root " + std::to_string(c.old_unit.size()));
        files.push_back(installed_file_line());
        EXPECT_EQ(run.files, files);
        EXPECT_EQ(run.module_list, "wireguard\n");
    }
}

// The capability goes on the staged file, and the rename carries it: the
// name points at the old file or at root's new one with its final rights,
// never at a file another could have swapped in. The old file lives on for
// a hard link to it, without its capability and for root alone.
TEST_F(HostSetup, InstallCapsTheStagedFileAndLeavesNoCapableCopyBehind)
{
    // The real setcap runs here so getcap can read back true capabilities. The setup leaves a
    // capable copy with a second hard link, old-vorla, to the same file.
    m_sandbox.pass_through("setcap");
    m_sandbox.stand_in("modprobe");
    group_tools(m_sandbox);
    auto run = m_sandbox.run("cp \"$VORLA\" /usr/local/bin/vorla\nchmod 0755 /usr/local/bin/vorla\n"
                             "/usr/sbin/setcap cap_net_admin+ep /usr/local/bin/vorla\n"
                             "ln /usr/local/bin/vorla /usr/local/bin/old-vorla",
        "vorla install && /usr/sbin/getcap /usr/local/bin/vorla /usr/local/bin/old-vorla");
    ASSERT_EQ(run.process.status, 0) << run.process.err;
    // getcap prints only files that carry a capability, so a single vorla line proves old-vorla
    // lost its capability.
    EXPECT_THAT(run.process.out, ::testing::EndsWith(who_lines("no members yet") + "/usr/local/bin/vorla cap_net_admin=ep\n"));
    EXPECT_THAT(run.calls, ElementsAre("groupadd --system vorla", SET_STAGED, "modprobe wireguard"));
    EXPECT_THAT(run.files,
        ElementsAre("/etc/modules-load.d/wireguard.conf 644 root 10", installed_file_line("700 root", "/usr/local/bin/old-vorla"),
            installed_file_line()));
}

// Whoever may change a folder on the way to the executable may put their
// own program under its name, as a group-writable /usr/local/bin (Debian's
// staff) let its members do.
TEST_F(HostSetup, InstallRefusesAFolderOnTheWayThatOthersCanChange)
{
    // Each case makes one folder on the way to /usr/local/bin changeable by someone other than
    // root. The expected message names that folder and who can change it.
    struct Case {
        std::string setup;
        std::string folder;
        std::string who;
    };
    // The last case mounts a group-writable /usr/local while bin itself stays 0755, so the refusal
    // must come from checking the parent folders too.
    Case const cases[] = {
        { "chgrp staff /usr/local/bin && chmod 2775 /usr/local/bin", "/usr/local/bin", "group staff may write to it" },
        { "chmod 1777 /usr/local/bin", "/usr/local/bin", "every user may write to it" },
        { "chown nobody /usr/local/bin", "/usr/local/bin", "it belongs to nobody" },
        { "mount -t tmpfs -o mode=2775 vorla-test /usr/local && chgrp staff /usr/local && mkdir -m 0755 /usr/local/bin",
            "/usr/local", "group staff may write to it" },
    };
    all_stand_ins();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.setup);
        auto run = m_sandbox.run(c.setup, "vorla install");
        EXPECT_EQ(run.process.status, 1);
        EXPECT_EQ(run.process.err,
            "Error: refusing to install into /usr/local/bin: " + c.folder + " can be changed by others (" + c.who
                + "), who could put their own program under the capable executable's name — make it root's alone "
                  "first: sudo chown root "
                + c.folder + " && sudo chmod go-w " + c.folder + "\n");
        EXPECT_EQ(run.process.out, "");
        // Refusal comes before any helper runs or any file is written.
        EXPECT_THAT(run.calls, IsEmpty());
        EXPECT_THAT(run.files, IsEmpty());
    }
}

TEST_F(HostSetup, InstallGoesOnWithNotesWhenHelpersFailOrAreMissing)
{
    struct Case {
        std::optional<int> helper_status; // none: no stand-ins at all
        std::string notes;
    };
    Case const cases[] = {
        { 1,
            std::string(SETCAP_FAILED) + "note: `modprobe wireguard` returned non-zero (may be built into the kernel)\n" },
        // Without groupadd the executable is root's alone.
        { std::nullopt,
            "note: could not make group vorla (run groupadd [\"--system\", \"vorla\"]: No such file or directory) — "
            "only root can run /usr/local/bin/vorla\n"
            "note: `setcap` not found. Then run:\n"
            "  sudo apt install libcap2-bin && sudo setcap cap_net_admin+ep /usr/local/bin/vorla\n"
            "note: could not run modprobe (No such file or directory) — assuming WireGuard is available\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.notes);
        HostSandbox sandbox;
        if (c.helper_status) {
            for (char const* name : { "setcap", "modprobe" })
                sandbox.stand_in(name, *c.helper_status);
            group_tools(sandbox);
        }
        auto run = sandbox.run("", "vorla install");
        EXPECT_EQ(run.process.status, 0);
        // Notes go to stderr and install still exits 0. Only the wording about group members
        // changes, depending on whether groupadd could run.
        EXPECT_EQ(run.process.out,
            std::string(INSTALLED_LINES) + (c.helper_status ? who_lines("no members yet") : ROOT_ONLY_LINES));
        EXPECT_EQ(run.process.err, c.notes);
        EXPECT_THAT(run.files,
            ElementsAre("/etc/modules-load.d/wireguard.conf 644 root 10",
                installed_file_line(c.helper_status ? "750 vorla" : "700 root")));
    }
}

// Making /usr/local/bin read-only means any attempt to write there would fail, yet the command
// must stop with the root message before trying anything.
TEST_F(HostSetup, InstallWithoutRightsGivesTheRootMessageAndLeavesTheDirectoryAlone)
{
    all_stand_ins();
    auto run = m_sandbox.run("chmod 0555 /usr/local/bin", "vorla_without_rights install");
    EXPECT_EQ(run.process.status, 1);
    EXPECT_EQ(run.process.err,
        "Error: vorla install must run as root — try:\n"
        "  sudo vorla install\n"
        "  (or) curl -fsSL <edge>/install.sh | bash\n");
    EXPECT_EQ(run.process.out, "");
    EXPECT_THAT(run.calls, IsEmpty());
    EXPECT_THAT(run.files, IsEmpty());
}

// VORLA points at the installed path, so the source and the target are the same file and nothing
// is copied. With both folders read-only, only the module-load note is expected on top of the
// setcap note.
TEST_F(HostSetup, InstallFromTheInstalledPathCopiesNothingAndStillSucceedsWithoutRights)
{
    m_sandbox.stand_in("setcap", 1);
    m_sandbox.stand_in("modprobe", 0);
    auto run = m_sandbox.run(std::string(MAKE_GROUP)
            + "\ncp \"$VORLA\" /usr/local/bin/vorla\n"
              "chmod 0555 /usr/local/bin /etc/modules-load.d",
        "VORLA=/usr/local/bin/vorla\nvorla_without_rights install");
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.process.out, INSTALLED_LINES + who_lines("no members yet"));
    EXPECT_EQ(run.process.err, std::string(SETCAP_FAILED) + "note: could not persist module load (Permission denied)\n");
    EXPECT_THAT(run.files, ElementsAre(installed_file_line()));
}

// Run from the installed path by one who may not give it to the group, the
// executable stays as it was, runnable by whoever could run it: install says
// so in its note and claims nothing about who may bring tunnels up.
TEST_F(HostSetup, InstallThatCannotGiveTheExecutableToTheGroupClaimsNoOneElseIsKeptOut)
{
    m_sandbox.stand_in("setcap", 1);
    m_sandbox.stand_in("modprobe", 0);
    auto run = m_sandbox.run(std::string(MAKE_GROUP) + "\ncp \"$VORLA\" /usr/local/bin/vorla\nchmod 0755 /usr/local/bin/vorla",
        "/usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search,-chown,-fowner /usr/bin/env PATH="
            + test::shell_quote((m_sandbox.dir() / "bin").string()) + " /usr/local/bin/vorla install");
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.process.out, INSTALLED_LINES);
    EXPECT_THAT(run.process.err,
        StartsWith("note: could not give /usr/local/bin/vorla to root and group vorla (Operation not permitted)\n"));
    // The file stays 755 and root's, and stdout carries no who_lines, since the group does not
    // gate who may run it.
    EXPECT_THAT(run.files, ElementsAre("/etc/modules-load.d/wireguard.conf 644 root 10", installed_file_line("755 root")));
}

// Each case puts a node file in its own folder and passes --file relative to the sandbox. The unit
// must name the canonical directory, quoted and escaped as ExecStart requires.
TEST_F(HostSetup, EnableWritesTheUnitWithTheResolvedNodeFileAndStartsIt)
{
    struct Case {
        std::string directory;  // under the sandbox, where the node file lives
        std::string file_value; // --file as given, relative to the sandbox
        std::vector<std::string> extra;
        std::string exec_start_tail; // after "--file ", with {} for the resolved directory
    };
    Case const cases[] = {
        { "plain", "plain/link.yml", {}, "{}/vorla.yml --interface wg0" },
        { "my nodes", "my nodes/vorla.yml", { "--interface", "wg7" }, "\"{}/vorla.yml\" --interface wg7" },
        { "100%$HOME", "100%$HOME/vorla.yml", {}, "\"{}/vorla.yml\" --interface wg0" },
    };
    all_stand_ins();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.directory);
        auto directory = m_sandbox.dir() / c.directory;
        std::filesystem::create_directory(directory);
        test::write_file(directory / "vorla.yml", NODE_FILE);
        // The link case checks that a symlinked --file resolves to the real vorla.yml in the unit.
        if (c.file_value.ends_with("link.yml"))
            std::filesystem::create_symlink("vorla.yml", directory / "link.yml");
        // The sandbox directory may itself contain symlinks, so the expectation uses the canonical
        // path, as the unit does.
        auto resolved = std::filesystem::canonical(directory).string();
        std::string shown = resolved;
        // Only quoted tails need escaping: % and $ are doubled, so "100%$HOME" is written as
        // "100%%$$HOME".
        if (c.exec_start_tail.starts_with('"')) {
            shown.clear();
            for (char ch : resolved)
                shown += ch == '%' ? std::string("%%") : ch == '$' ? std::string("$$")
                                                                   : std::string(1, ch);
        }
        std::string tail = c.exec_start_tail;
        tail.replace(tail.find("{}"), 2, shown);

        std::string command = "vorla enable --file " + test::shell_quote(c.file_value);
        for (auto const& argument : c.extra)
            command += " " + argument;
        // Under umask 0 the unit must still come out 644.
        auto run = m_sandbox.run("", "umask 0\n" + command, as_sudo_user());
        ASSERT_EQ(run.process.status, 0) << run.process.err;
        EXPECT_EQ(run.unit, expected_unit(tail));
        EXPECT_THAT(
            run.files, ElementsAre("/etc/systemd/system/vorla.service 644 root " + std::to_string(run.unit->size())));
        // The unit names the group, so it must exist before systemd reads it.
        EXPECT_THAT(run.calls,
            ElementsAre("groupadd --system vorla", "systemctl daemon-reload", "systemctl enable --now vorla"));
        EXPECT_EQ(run.process.out,
            "\n✅ vorla will now start on boot (as alice, rootless).\n"
            "   config:  "
                + resolved
                + "/vorla.yml  (edit + `sudo systemctl restart vorla` to apply)\n"
                  "   status:  systemctl status vorla\n"
                  "   logs:    journalctl -u vorla -f\n");
        // A service that runs as alice brings no tunnel up where only root can.
        EXPECT_EQ(run.process.err,
            tunnels_need_root() ? "note: this kernel has no WireGuard, so tunnels here need root: the service runs as "
                                  "alice and cannot bring one up — boot a kernel with WireGuard, or run `sudo vorla up` "
                                  "instead\n"
                                : "");
    }
}

TEST_F(HostSetup, EnableRefusesWithoutANormalSudoUserBeforeTouchingAnything)
{
    all_stand_ins();
    test::write_file(m_sandbox.dir() / "vorla.yml", NODE_FILE);
    // Unset, empty, root, and a name that is not valid text are all refused the same way.
    for (std::optional<std::string> user : { std::optional<std::string>(), std::optional<std::string>(""),
             std::optional<std::string>("root"), std::optional<std::string>("al\xff") }) {
        SCOPED_TRACE(user.value_or("(unset)"));
        auto run = m_sandbox.run("", "vorla enable", as_sudo_user(user));
        EXPECT_EQ(run.process.status, 1);
        EXPECT_EQ(run.process.err, ENABLE_AS_USER);
        EXPECT_THAT(run.calls, IsEmpty());
        EXPECT_THAT(run.files, IsEmpty());
    }
}

// Each failure happens before any helper runs, so no unit is written and no calls are recorded.
TEST_F(HostSetup, EnableFailuresBeforeSystemctlWriteNoUnit)
{
    struct Case {
        std::string setup;
        std::string command;
        std::string error; // {} stands for the sandbox directory
    };
    Case const cases[] = {
        { "", "vorla enable --file nope.yml",
            "Error: cannot find nope.yml — run from the directory with your vorla.yml, or pass --file /abs/path\n\n"
            "Caused by:\n    No such file or directory\n" },
        { "", "vorla enable --file broken.yml", "Error: parse {}/broken.yml\n\nCaused by:\n" },
        { "chmod 0555 /etc/systemd/system", "vorla_without_rights enable",
            "Error: vorla enable must run as root — try: sudo vorla enable\n" },
    };
    all_stand_ins();
    test::write_file(m_sandbox.dir() / "vorla.yml", NODE_FILE);
    test::write_file(m_sandbox.dir() / "broken.yml", "server: [unclosed\n");
    // The directory is canonicalised because the parse error names the resolved path.
    auto directory = std::filesystem::canonical(m_sandbox.dir()).string();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto error = c.error;
        if (auto at = error.find("{}"); at != std::string::npos)
            error.replace(at, 2, directory);
        auto run = m_sandbox.run(c.setup, c.command, as_sudo_user());
        EXPECT_EQ(run.process.status, 1);
        EXPECT_EQ(run.process.err.substr(0, error.size()), error);
        EXPECT_THAT(run.calls, IsEmpty());
        EXPECT_THAT(run.files, IsEmpty());
    }
}

TEST_F(HostSetup, EnableReportsHelperFailuresAndKeepsTheUnit)
{
    struct Case {
        std::optional<std::map<std::string, int>> systemctl; // none: not installed
        std::string error;
        bool groupadd = true;
    };
    Case const cases[] = {
        { std::map<std::string, int> { { "daemon-reload", 1 } }, "Error: systemctl [\"daemon-reload\"] failed\n" },
        { std::map<std::string, int> { { "enable --now vorla", 3 } },
            "Error: systemctl [\"enable\", \"--now\", \"vorla\"] failed\n" },
        { std::nullopt, "Error: run systemctl [\"daemon-reload\"]\n\nCaused by:\n    No such file or directory\n" },
        // The unit names the group: without it systemd would not start the service.
        { std::map<std::string, int> {},
            "Error: run groupadd [\"--system\", \"vorla\"]\n\nCaused by:\n    No such file or directory\n", false },
    };
    // The node file goes in the fixture's sandbox directory, which as_sudo_user() makes the
    // working directory even for the per-case sandbox, so enable finds it.
    test::write_file(m_sandbox.dir() / "vorla.yml", NODE_FILE);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        HostSandbox sandbox;
        if (c.systemctl)
            sandbox.stand_in("systemctl", 0, *c.systemctl);
        if (c.groupadd)
            group_tools(sandbox);
        auto options = as_sudo_user();
        auto run = sandbox.run("", "vorla enable", options);
        EXPECT_EQ(run.process.status, 1);
        EXPECT_EQ(run.process.err, c.error);
        // The unit is expected to exist after every failure here.
        EXPECT_TRUE(run.unit.has_value());
        // Without group tools, groupadd fails before systemctl is ever called.
        if (!c.groupadd) {
            EXPECT_THAT(run.calls, IsEmpty());
        }
    }
}

TEST_F(HostSetup, DisableRemovesTheUnitAndSucceedsAgainWhenItIsGone)
{
    // systemctl exits 1 here, yet disable still succeeds both times, and each run records disable
    // then daemon-reload.
    m_sandbox.stand_in("systemctl", 1);
    auto run = m_sandbox.run("echo '[Unit]' > /etc/systemd/system/vorla.service", "vorla disable && vorla disable");
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    std::string const removed
        = "✅ vorla boot service removed. (The tunnel stays up until `vorla down` or reboot.)\n";
    EXPECT_EQ(run.process.out, removed + removed);
    EXPECT_THAT(run.calls,
        ElementsAre("systemctl disable --now vorla", "systemctl daemon-reload", "systemctl disable --now vorla",
            "systemctl daemon-reload"));
    // An empty listing shows the unit file is gone after the first run and nothing is recreated.
    EXPECT_THAT(run.files, IsEmpty());
}

TEST_F(HostSetup, DisableWithoutRightsGivesTheRootMessage)
{
    auto run = m_sandbox.run("echo '[Unit]' > /etc/systemd/system/vorla.service\nchmod 0555 /etc/systemd/system",
        "vorla_without_rights disable");
    EXPECT_EQ(run.process.status, 1);
    EXPECT_EQ(run.process.err, "Error: vorla disable must run as root — try: sudo vorla disable\n");
    // The unit must survive a disable that lacked the rights to remove it.
    EXPECT_TRUE(run.unit.has_value());
}

TEST(ExecStartArgument, QuotesOnlyWhatSystemdWouldSplitOrExpand)
{
    struct Case {
        std::string argument;
        std::string written;
    };
    // Plain paths pass unchanged. Spaces, quotes, backslashes, ; and the empty string force double
    // quotes. % and $ are doubled, and control characters become \x escapes, as with tab as \x09.
    // Bytes above ASCII pass unquoted.
    Case const cases[] = {
        { "/home/alice/vorla.yml", "/home/alice/vorla.yml" },
        { "/home/al ice/vorla.yml", "\"/home/al ice/vorla.yml\"" },
        { "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { "it's", "\"it's\"" },
        { "100%", "\"100%%\"" },
        { "$HOME", "\"$$HOME\"" },
        { ";", "\";\"" },
        { "tab\there\nline", "\"tab\\x09here\\x0aline\"" },
        { "", "\"\"" },
        { "/srv/caf\xc3\xa9", "/srv/caf\xc3\xa9" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(exec_start_argument(c.argument), c.written) << c.argument;
}

}
}
