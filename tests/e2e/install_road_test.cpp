// The road a new user is told to take: the edge sends them to the releases
// host for install.sh, which fetches the release executable, checks its
// published digest and installs it; later `vorla upgrade` swaps in the next
// build and refuses a tampered one. The releases host is a plain HTTP server
// serving a release folder: the one VORLA_TEST_RELEASE names (made by
// scripts/release.sh), or else one laid out the same way around the
// executable under test.

#include "../vorla/host_lines.hpp"
#include "../vorla/host_sandbox.hpp"
#include "e2e_road.hpp"
#include "skip_unless_able.hpp"
#include "matchers.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorla::test {
namespace {

namespace fs = std::filesystem;

std::string sha256_line(fs::path const& file)
{
    auto result = run_process({ "sha256sum", file.string() });
    return result.out.substr(0, 64) + "  vorla\n";
}

std::string replaced(std::string text, std::string const& from, std::string const& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A release folder in dir: install.sh, latest/ and 0.2.1/ as the release
// script lays them out, plus 0.2.2/, the same build reporting the next
// version, and tampered/, a flipped byte under the real digest.
void lay_out_releases(fs::path const& dir)
{
    fs::path release;
    if (char const* made = std::getenv("VORLA_TEST_RELEASE"); made && *made) {
        release = made;
        ASSERT_EQ(read_file(release / "latest" / "vorla"), read_file(release / "0.2.1" / "vorla"));
        ASSERT_TRUE(fs::exists(release / "latest" / "vorla.debug"));
        fs::copy(release, dir, fs::copy_options::recursive);
    } else {
        auto script = read_file(fs::path(VORLA_SOURCE_DIR) / "scripts" / "install.sh");
        // A base nobody serves: the user's VORLA_RELEASES_URL must win.
        write_file(dir / "install.sh", replaced(script, "@VORLA_RELEASES_URL@", "http://192.0.2.9/unused"));
        for (char const* folder : { "latest", "0.2.1" }) {
            fs::create_directories(dir / folder);
            // Without its debug lines, as the release script publishes it: a
            // sanitized build is hundreds of megabytes with them, downloaded
            // and copied at every step.
            auto const copy = (dir / folder / "vorla").string();
            if (run_process({ "objcopy", "--strip-debug", VORLA_EXECUTABLE, copy }).status != 0)
                fs::copy_file(VORLA_EXECUTABLE, copy, fs::copy_options::overwrite_existing);
            write_file(dir / folder / "vorla.sha256", sha256_line(dir / folder / "vorla"));
        }
    }
    auto executable = read_file(dir / "latest" / "vorla");
    fs::create_directories(dir / "0.2.2");
    write_file(dir / "0.2.2" / "vorla", replaced(executable, "0.2.1", "0.2.2"));
    write_file(dir / "0.2.2" / "vorla.sha256", sha256_line(dir / "0.2.2" / "vorla"));
    fs::create_directories(dir / "tampered");
    auto tampered = executable;
    tampered[tampered.size() / 2] ^= 0x01;
    write_file(dir / "tampered" / "vorla", tampered);
    write_file(dir / "tampered" / "vorla.sha256", read_file(dir / "latest" / "vorla.sha256"));
}

class InstallRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TUNNELS();
        SKIP_UNLESS_ABLE(HostSandbox::unavailable_reason());
        lay_out_releases(m_releases.path());
        if (HasFatalFailure())
            return;
        m_road = std::make_unique<Road>(VORLA_EXECUTABLE);
        auto port = std::to_string(random_port());
        m_releases_url = std::string("http://") + Road::EDGE_ADDRESS + ":" + port;
        m_server = std::make_unique<BackgroundProcess>(
            std::vector<std::string> { "ip", "netns", "exec", m_road->edge_ns().name(), "python3", "-m", "http.server",
                port, "--bind", Road::EDGE_ADDRESS, "--directory", m_releases.path().string() },
            Environment {}, m_sandbox.dir() / "releases.log");
        ASSERT_TRUE(eventually(
            [&] { return m_road->fetch_from_edge(m_releases_url + "/install.sh").status == 0; }))
            << m_server->output();
        // The edge's setting, trailing slash and all, as an operator may write it.
        setenv("VORLA_RELEASES_URL", (m_releases_url + "/").c_str(), 1);
        m_road->write_edge_config();
        m_road->start_edge();
        unsetenv("VORLA_RELEASES_URL");

        m_sandbox.stand_in("setcap");
        m_sandbox.stand_in("modprobe");
        // Only the node's agent unit runs on this machine.
        m_sandbox.stand_in("systemctl", 0, { { "is-active --quiet vorlad", 3 } });
        fs::create_directory(m_sandbox.dir() / "tmp");
    }

    void TearDown() override { unsetenv("VORLA_RELEASES_URL"); }

    // Runs commands in the node's namespace, inside the sandbox's mount
    // namespace, with the stand-ins ahead of the system's programs; `step
    // NAME COMMAND` keeps the output and status of one command under NAME.
    HostRun on_node(std::string const& commands)
    {
        std::string setup = "export PATH=" + shell_quote((m_sandbox.dir() / "bin").string())
            + ":/usr/sbin:/usr/bin:/sbin:/bin\n"
              "export TMPDIR="
            + shell_quote((m_sandbox.dir() / "tmp").string())
            + "\n"
              "export VORLA_RELEASES_URL="
            + shell_quote(m_releases_url)
            + "\n"
              "steps="
            + shell_quote(m_sandbox.dir().string())
            + "\n"
              "step() { name=$1; shift; ip netns exec "
            + m_road->node_ns().name()
            + " sh -c \"$*\" >\"$steps/$name.out\" 2>\"$steps/$name.err\"; echo $? >\"$steps/$name.status\"; }\n";
        // An install and two upgrades copy and check the executable several
        // times: a sanitizer's one, on a loaded machine, outlasts a minute.
        ProcessOptions options;
        options.timeout = std::chrono::minutes(3);
        return m_sandbox.run(setup, commands, options);
    }

    struct Step {
        int status;
        std::string out;
        std::string err;
    };
    Step step(std::string const& name) const
    {
        auto at = [&](char const* suffix) { return read_file(m_sandbox.dir() / (name + suffix)); };
        return { std::stoi(at(".status")), at(".out"), at(".err") };
    }

    std::string install_command() const { return "curl -fsSL " + m_road->edge_url() + "/install.sh | sh"; }
    std::string releases_file(std::string const& name) const { return read_file(m_releases.path() / name); }
    bool tmp_is_empty() const { return fs::is_empty(m_sandbox.dir() / "tmp"); }

    TempDir m_releases;
    HostSandbox m_sandbox;
    std::unique_ptr<Road> m_road;
    std::string m_releases_url;
    std::unique_ptr<BackgroundProcess> m_server;
};

TEST_F(InstallRoad, InstallsFromTheEdgeThenUpgradesToTheNextBuildAndRefusesATamperedOne)
{
    auto installed = m_sandbox.dir() / "installed";
    auto run = on_node("step install " + shell_quote(install_command()) + "\n"
        + "step version '/usr/local/bin/vorla --version'\n"
        + "cp /usr/local/bin/vorla " + shell_quote((installed.string() + ".first")) + "\n"
        + "step upgrade '/usr/local/bin/vorla upgrade 0.2.2 --from " + m_releases_url + "//'\n"
        + "cp /usr/local/bin/vorla " + shell_quote((installed.string() + ".next")) + "\n"
        + "step tampered '/usr/local/bin/vorla upgrade tampered --from " + m_releases_url + "'\n"
        + "cp /usr/local/bin/vorla " + shell_quote((installed.string() + ".after")) + "\n");
    ASSERT_EQ(run.process.status, 0) << run.process.err;

    auto install = step("install");
    EXPECT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out,
        "↓ fetching vorla from " + m_releases_url + "/latest/vorla …\n" + "✓ SHA-256 matches the published digest\n"
            + granted_line()
            + "\n✅ vorla installed to /usr/local/bin/vorla\n"
              "   Next:\n"
              "     vorla auth --token <token>   # rootless — join the edge, once\n"
              "     vorla up                     # rootless — bring up the tunnel now\n"
              "     sudo vorla enable            # start on boot (runs as you, not root)\n"
            + who_lines("no members yet"));
    EXPECT_EQ(install.err, "");
    EXPECT_EQ(read_file(installed.string() + ".first"), releases_file("latest/vorla"));
    EXPECT_TRUE(tmp_is_empty()) << "install.sh left its download behind";
    EXPECT_EQ(step("version").out, "vorla 0.2.1\n");
    EXPECT_EQ(run.module_list, "wireguard\n");

    auto upgrade = step("upgrade");
    EXPECT_EQ(upgrade.status, 0) << upgrade.err;
    EXPECT_EQ(upgrade.out,
        "↓ fetching vorla 0.2.2 from " + m_releases_url + "/0.2.2/vorla …\n" + granted_line()
            + "✅ upgraded vorla: v0.2.1 → v0.2.2  (/usr/local/bin/vorla)\n"
              "   restarted vorla — now on the new version\n");
    EXPECT_EQ(read_file(installed.string() + ".next"), releases_file("0.2.2/vorla"));

    auto tampered = step("tampered");
    EXPECT_EQ(tampered.status, 1);
    EXPECT_THAT(tampered.err,
        HasSubstr("Error: downloaded file does not match its published SHA-256 checksum — aborting, your current "
                  "install is untouched"));
    EXPECT_EQ(read_file(installed.string() + ".after"), releases_file("0.2.2/vorla"));

    EXPECT_THAT(run.calls,
        ElementsAre("setcap cap_net_admin+ep /usr/local/bin/.vorla.install", "modprobe wireguard",
            "setcap cap_net_admin+ep /usr/local/bin/.vorla.upgrade", "systemctl is-active --quiet vorlad",
            "systemctl is-active --quiet vorla", "systemctl restart vorla"));
    EXPECT_THAT(run.files, Contains(HasSubstr("/usr/local/bin/vorla 750 vorla ")));
    EXPECT_THAT(run.files, Not(Contains(HasSubstr(".vorla."))));
}

// Two local users on a host where the operator alice ran `sudo vorla
// install` under a umask of 0: she may bring a tunnel up with the installed
// executable, mallory, another local account, may not even run it. On the
// kernel's WireGuard alice's tunnel comes up; here, where wireguard-go (run
// without the capability) serves tunnels, her run shows the capability it
// held instead.
TEST_F(InstallRoad, OnlyTheOperatorsGroupCanRunTheCapableExecutable)
{
    m_sandbox.pass_through("setcap");
    for (char const* name : { "groupadd", "usermod" })
        m_sandbox.pass_through(name);
    auto homes = m_sandbox.dir() / "homes";
    fs::create_directory(homes);
    fs::permissions(m_sandbox.dir(), fs::perms(0755));
    auto out = [&](char const* name) { return shell_quote((m_sandbox.dir() / name).string()); };

    std::string up_options;
    for (auto const& option : m_road->node_options()) {
        // The node file is each user's own, in their home.
        up_options += " " + shell_quote(option == m_road->node_file().string() ? "vorla.yml" : option);
    }
    // As USER from HOME: the installed executable's `up`, run until it
    // heartbeats or ends; then whether the tunnel's interface holds the hub.
    std::string const iface = m_road->node_interface();
    std::string up_as = "user=$1\ncd " + shell_quote(homes.string()) + "/$user\n";
    up_as += "setpriv --reuid=$user --regid=users --init-groups env HOME=$PWD NO_COLOR=1 /usr/local/bin/vorla";
    up_as += " --heartbeat-secs 1" + up_options + " up > up.out 2>&1 &\n";
    up_as += "up=$!\ni=0\n";
    up_as += "while [ $i -lt 600 ] && kill -0 $up 2>/dev/null && ! grep -q 'heartbeating every' up.out; do\n";
    up_as += "  sleep 0.1; i=$((i + 1))\n";
    up_as += "done\n";
    up_as += "kill $up 2>/dev/null\nwait $up\necho \"status $?\"\ncat up.out\n";
    up_as += "echo \"peers $(wg show " + iface + " peers 2>/dev/null)\"\n";
    write_file(m_sandbox.dir() / "up-as.sh", up_as);
    // The capability held by alice's run of the installed executable.
    write_file(m_sandbox.dir() / "caps-of.sh",
        "sleep 2 | setpriv --reuid=$1 --regid=users --init-groups /usr/local/bin/vorla mcp &\n"
        "sleep 1\ngrep CapEff /proc/$!/status\nwait\n");

    std::string const home = shell_quote(homes.string()) + "/$user";
    std::string users = "/usr/sbin/useradd -M -N alice && /usr/sbin/useradd -M -N mallory\n";
    users += "for user in alice mallory; do\n";
    users += "  mkdir " + home + "\n";
    // Each their own node, so that one's registration is not in the other's way.
    users += "  printf 'node: %s\\nservices: {}\\n' $user > " + home + "/vorla.yml\n";
    users += "  chown -R $user " + home + "\n";
    users += "done\n";
    std::string installing = "step install 'umask 0; SUDO_USER=alice " + std::string(VORLA_EXECUTABLE) + " install'\n";
    installing += "stat -c '%n %a %U %G' /usr/local/bin/vorla /etc/modules-load.d/wireguard.conf > " + out("modes") + "\n";
    installing += "getcap /usr/local/bin/vorla > " + out("caps") + "\n";
    auto as = [&](char const* name, char const* script, char const* user) {
        return std::string("step ") + name + " 'sh " + (m_sandbox.dir() / script).string() + " " + user + "'\n";
    };
    auto run = on_node(users + installing + as("mallory", "up-as.sh", "mallory") + as("alice_caps", "caps-of.sh", "alice")
        + as("alice", "up-as.sh", "alice"));
    ASSERT_EQ(run.process.status, 0) << run.process.err;

    auto install = step("install");
    EXPECT_EQ(install.status, 0) << install.err;
    EXPECT_THAT(install.out, HasSubstr(who_lines("alice")));
    EXPECT_EQ(read_file(m_sandbox.dir() / "modes"),
        "/usr/local/bin/vorla 750 root vorla\n/etc/modules-load.d/wireguard.conf 644 root root\n");
    EXPECT_EQ(read_file(m_sandbox.dir() / "caps"), "/usr/local/bin/vorla cap_net_admin=ep\n");

    auto mallory = step("mallory").out;
    // The refusal to run it at all (126: found but not executable); env
    // quotes the name as the locale has it.
    EXPECT_THAT(mallory, StartsWith("status 126\n"));
    EXPECT_THAT(mallory, HasSubstr("/usr/local/bin/vorla"));
    EXPECT_THAT(mallory, HasSubstr(": Permission denied\n"));
    EXPECT_THAT(mallory, ::testing::EndsWith("peers \n"));

    EXPECT_THAT(step("alice_caps").out, HasSubstr("CapEff:\t0000000000001000\n"));
    auto alice = step("alice").out;
    if (kernel_wireguard_expected()) {
        EXPECT_THAT(alice, HasSubstr("heartbeating every 1s"));
        EXPECT_THAT(alice, Not(::testing::EndsWith("peers \n")));
    } else {
        // wireguard-go would get no capability from her run: it ends before
        // the edge hears of her node, and says what to do.
        EXPECT_THAT(alice, StartsWith("status 1\n"));
        EXPECT_THAT(alice,
            HasSubstr("Error: this kernel has no WireGuard, so the tunnel would run on wireguard-go, which needs root: "
                      "vorla lends its capability to no other program — run `sudo vorla up`, or load WireGuard into "
                      "the kernel (sudo modprobe wireguard) and run `vorla up` again\n"));
        EXPECT_THAT(alice, Not(HasSubstr("registered as node")));
        EXPECT_THAT(m_road->edge_command({ "nodes" }).out, Not(HasSubstr("alice")));
    }
}

TEST_F(InstallRoad, InstallScriptRefusesADownloadThatDoesNotMatchItsDigestAndChangesNothing)
{
    // The tampered build is what the releases host now serves as the latest.
    fs::copy_file(m_releases.path() / "tampered" / "vorla", m_releases.path() / "latest" / "vorla",
        fs::copy_options::overwrite_existing);
    auto run = on_node("step install " + shell_quote(install_command()) + "\n");
    ASSERT_EQ(run.process.status, 0) << run.process.err;

    auto install = step("install");
    EXPECT_EQ(install.status, 1);
    EXPECT_EQ(install.out, "↓ fetching vorla from " + m_releases_url + "/latest/vorla …\n");
    EXPECT_THAT(install.err, HasSubstr("Error: the downloaded vorla does not match its published SHA-256 digest ("));
    EXPECT_THAT(install.err, HasSubstr(") — nothing was installed\n"));
    EXPECT_THAT(run.files, IsEmpty());
    EXPECT_THAT(run.calls, IsEmpty());
    EXPECT_TRUE(tmp_is_empty()) << "install.sh left its download behind";
}

TEST_F(InstallRoad, InstallScriptFallsBackToWgetAndStopsWithoutAPublishedDigest)
{
    // A machine without curl: the script comes by wget, and so do the files.
    // The published digest is missing, as when an upload stopped half-way.
    fs::remove(m_releases.path() / "latest" / "vorla.sha256");
    auto tools = m_sandbox.dir() / "tools";
    fs::create_directory(tools);
    for (char const* tool :
        { "sh", "sed", "tr", "cut", "mktemp", "rm", "chmod", "id", "uname", "sha256sum", "wget", "ip", "cat" }) {
        auto found = run_process({ "sh", "-c", std::string("command -v ") + tool }).out;
        fs::create_symlink(found.substr(0, found.find('\n')), tools / tool);
    }
    auto run = on_node("export PATH=" + shell_quote((m_sandbox.dir() / "bin").string()) + ":"
        + shell_quote(tools.string()) + "\nstep install 'wget -qO- " + m_road->edge_url() + "/install.sh | sh'\n");
    ASSERT_EQ(run.process.status, 0) << run.process.err;

    auto install = step("install");
    EXPECT_EQ(install.status, 1);
    EXPECT_EQ(install.out, "↓ fetching vorla from " + m_releases_url + "/latest/vorla …\n");
    EXPECT_EQ(install.err, "Error: download " + m_releases_url + "/latest/vorla.sha256 failed\n");
    EXPECT_THAT(run.files, IsEmpty());
    EXPECT_THAT(run.calls, IsEmpty());
    EXPECT_TRUE(tmp_is_empty()) << "install.sh left its download behind";
}

}
}
