// What the edge keeps from other users of its machine and from its own log:
// the database's modes, the environment of what it leaves running, and the
// log lines of the fleet's changes, which name nodes and services but never a
// token or a password.
#include <e2e_road.hpp>
#include <edge_process.hpp>
#include <netns.hpp>
#include <matchers.hpp>
#include <test_support.hpp>
#include <vorla-api/register_proof.hpp>
#include <vorla-wg/keys.hpp>
#include <vorlad/store/store.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <iterator>
#include <regex>

namespace vorla::test {
namespace {

using nlohmann::json;
using std::filesystem::perms;

perms mode_of(std::filesystem::path const& path) { return std::filesystem::status(path).permissions(); }

// The NUL-separated entries of a /proc file.
std::vector<std::string> proc_entries(std::filesystem::path const& file)
{
    std::vector<std::string> entries;
    auto text = read_file(file);
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        entries.push_back(text.substr(start, end - start));
    }
    return entries;
}

// Each running process: its pid, argv and environment from /proc.
struct ProcessSeen {
    pid_t pid;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
};

std::vector<ProcessSeen> running_processes()
{
    std::vector<ProcessSeen> seen;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        try {
            seen.push_back({ static_cast<pid_t>(std::stol(pid)), proc_entries(entry.path() / "cmdline"),
                proc_entries(entry.path() / "environ") });
        } catch (std::exception const&) {
            // The process ended while we looked.
        }
    }
    return seen;
}

// The environment of the wireguard-go that runs the interface; absent when
// no such process is found.
std::optional<std::vector<std::string>> userspace_wg_environment(std::string const& interface)
{
    for (auto const& process : running_processes()) {
        auto const& argv = process.argv;
        if (argv.size() == 2 && argv[0].ends_with("wireguard-go") && argv[1] == interface)
            return process.environment;
    }
    return std::nullopt;
}

std::vector<std::string> secret_entries(std::vector<std::string> const& environment)
{
    std::vector<std::string> secrets;
    for (auto const& entry : environment)
        if (entry.starts_with("VORLA_ENROLLMENT_TOKEN=") || entry.starts_with("VORLA_DNS_TOKEN="))
            secrets.push_back(entry);
    return secrets;
}

// Under an empty umask the edge's own modes are all that keeps the hub's
// private key and the token hashes from other users.
TEST(EdgePrivacy, DatabaseFilesAre0600InA0700DirectoryAndTheTraefikFileStaysReadable)
{
    REQUIRE_TUNNELS();
    EdgeProcess edge(VORLA_EXECUTABLE);
    auto const previous_mask = ::umask(0);
    edge.start();
    ::umask(previous_mask);
    auto const database = edge.database();
    std::vector<std::filesystem::path> const files { database, database.string() + "-wal", database.string() + "-shm" };
    for (auto const& file : files)
        EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write) << file;
    EXPECT_EQ(mode_of(database.parent_path()), perms::owner_all);
    EXPECT_NE(mode_of(edge.traefik_file()) & perms::others_read, perms::none) << "Traefik must read it";

    // A database left readable by an earlier start is tightened at the next.
    edge.stop();
    for (auto const& file : files)
        std::filesystem::permissions(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    edge.start();
    for (auto const& file : files)
        EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write) << file;
}

// The names in a folder, sorted.
std::vector<std::string> entries_of(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Root opens the database's files in the folder `database` names. Whoever
// can change that folder, or put a link at one of the four names, could have
// root take the rights off a file of their choosing, make one anywhere, or
// hand SQLite a -wal of their making: serve and the local commands refuse,
// naming what they refuse, before they touch anything.
TEST(EdgePrivacy, ServeAndTheLocalCommandsFollowNoLinkAndRefuseAFolderOthersCanChange)
{
    REQUIRE_TUNNELS();
    EdgeProcess edge(VORLA_EXECUTABLE);
    TempDir outside;
    auto const database = edge.database();
    auto const folder = database.parent_path();
    auto const above = folder.parent_path();
    auto const readable = outside / "readable";
    auto const nowhere = outside / "nowhere.db";
    auto const link_from = [&](std::string const& suffix, std::filesystem::path const& to) {
        return [&, suffix, to] { std::filesystem::create_symlink(to, database.string() + suffix); };
    };
    auto const chmod = [](std::filesystem::path const& path, mode_t mode) {
        return [path, mode] { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; };
    };
    auto const refused_link = [&](std::string const& suffix) {
        return fmt::format("{}{} is a symbolic link, which is not followed; remove it", database.string(), suffix);
    };
    auto const refused_folder = fmt::format("refusing database folder {}: it ", folder.string());
    auto const hard_link_from = [&](std::string const& suffix) {
        return [&, suffix] { std::filesystem::create_hard_link(readable, database.string() + suffix); };
    };
    auto const refused_hard_link = [&](std::string const& suffix) {
        return fmt::format("refusing {}{}: it has 2 links", database.string(), suffix);
    };
    auto const of_another_user = [&](std::string const& suffix) {
        return [&, suffix] {
            write_file(database.string() + suffix, "");
            ASSERT_EQ(::chown((database.string() + suffix).c_str(), 65534, 65534), 0);
        };
    };
    auto const refused_other_user = [&](std::string const& suffix) {
        return fmt::format("refusing {}{}: it belongs to user 65534", database.string(), suffix);
    };

    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string refusal;
        // `nodes` takes no reconciliation lock.
        std::vector<std::string> local_commands { "nodes", "reconcile" };
    };
    std::vector<Case> const cases {
        { "vorla.db a link to a 0644 file", link_from("", readable), refused_link("") },
        { "vorla.db-wal a link to a 0644 file", link_from("-wal", readable), refused_link("-wal") },
        { "vorla.db-shm a link to a 0644 file", link_from("-shm", readable), refused_link("-shm") },
        { "vorla.db-journal a link to a 0644 file", link_from("-journal", readable), refused_link("-journal") },
        { "vorla.db a link to nothing", link_from("", nowhere), refused_link("") },
        { "vorla.db.lock a link to nothing", link_from(".lock", nowhere),
            refused_link(".lock"), { "reconcile" } },
        { "vorla.db a hard link to a 0644 file", hard_link_from(""), refused_hard_link("") },
        { "vorla.db-wal a hard link to a 0644 file", hard_link_from("-wal"), refused_hard_link("-wal") },
        { "vorla.db-shm a hard link to a 0644 file", hard_link_from("-shm"), refused_hard_link("-shm") },
        { "vorla.db-journal a hard link to a 0644 file", hard_link_from("-journal"), refused_hard_link("-journal") },
        { "vorla.db.lock a hard link to a 0644 file", hard_link_from(".lock"), refused_hard_link(".lock") },
        { "vorla.db of another user", of_another_user(""), refused_other_user("") },
        { "vorla.db-wal of another user", of_another_user("-wal"), refused_other_user("-wal") },
        { "vorla.db.lock of another user", of_another_user(".lock"), refused_other_user(".lock") },
        { "group-writable folder", chmod(folder, 0770), refused_folder + "can be written by others (mode 0770)" },
        { "world-writable folder", chmod(folder, 0777), refused_folder + "can be written by others (mode 0777)" },
        { "sticky world-writable folder", chmod(folder, 01777), refused_folder + "can be written by others (mode 1777)" },
        { "folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
            refused_folder + "belongs to user 65534" },
        { "folder reached through another user's link",
            [&] {
                std::filesystem::rename(folder, outside / "real");
                std::filesystem::create_directory_symlink(outside / "real", folder);
                ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
            },
            fmt::format("refusing database folder {}: {}, a link on the way to it, belongs to user 65534", folder.string(),
                folder.string()) },
        { "world-writable folder above it", chmod(above, 0777),
            fmt::format("refusing database folder {}: {}, a folder above it, can be written by others (mode 0777)",
                folder.string(), above.string()) },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.what);
        ASSERT_EQ(::chmod(above.c_str(), 0700), 0);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // A database of an earlier start, unless a link or a file of another
        // user takes its place.
        if (!tried.what.starts_with("vorla.db a ") && !tried.what.starts_with("vorla.db of"))
            write_file(database, "");
        write_file(readable, "someone else's\n");
        std::filesystem::permissions(readable, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
        tried.arrange();
        auto const before = entries_of(folder);

        ProcessOptions options;
        options.env = { { "NO_COLOR", "1" }, { "VORLA_ENROLLMENT_TOKEN", std::nullopt } };
        options.timeout = std::chrono::seconds(15); // a serve that runs on is stopped here
        auto served = edge.ns().run({ VORLA_EXECUTABLE, "serve", "--config", (above / "vorlad.toml").string() }, options);
        EXPECT_EQ(served.status, 1) << served.err;
        EXPECT_THAT(served.err, HasSubstr(tried.refusal)) << served.err;
        for (auto const& command : tried.local_commands) {
            auto local = edge.command({ command });
            EXPECT_EQ(local.status, 1) << command << ": " << local.err;
            EXPECT_THAT(local.err, HasSubstr(tried.refusal)) << command << ": " << local.err;
        }

        EXPECT_EQ(entries_of(folder), before);
        EXPECT_EQ(mode_of(readable), perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
        EXPECT_EQ(read_file(readable), "someone else's\n");
        EXPECT_FALSE(std::filesystem::exists(nowhere));
    }
    ::chmod(above.c_str(), 0700);
}

// What is put in place of the reconciliation's lock while serve runs (by
// whoever could change the folder meanwhile) would fail the reconciliation
// that follows a registration: the registration is refused before its row
// is stored, so that no node the edge answered 500 is on the edge's books.
TEST(EdgePrivacy, ARegistrationIsRefusedBeforeItIsStoredWhenTheLockIsNoLongerTheEdges)
{
    REQUIRE_TUNNELS();
    EdgeProcess edge(VORLA_EXECUTABLE);
    edge.start();
    TempDir outside;
    auto const lock = std::filesystem::path(edge.database().string() + ".lock");
    ASSERT_TRUE(std::filesystem::exists(lock));
    write_file(outside / "elsewhere", "");
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string refusal;
    };
    std::vector<Case> const cases {
        { "a symbolic link", [&] { std::filesystem::create_symlink(outside / "nowhere", lock); },
            lock.string() + " is a symbolic link, which is not followed; remove it" },
        { "a hard link", [&] { std::filesystem::create_hard_link(outside / "elsewhere", lock); },
            "refusing " + lock.string() + ": it has 2 links" },
        { "another user's file",
            [&] {
                write_file(lock, "");
                ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
            },
            "refusing " + lock.string() + ": it belongs to user 65534" },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& tried = cases[i];
        SCOPED_TRACE(tried.what);
        std::filesystem::remove(lock);
        tried.arrange();
        auto const name = "refused-" + std::to_string(i);
        auto const reply = edge.api("POST", "/v1/register",
            json { { "name", name }, { "public_key", wg::generate_keypair().public_key } }, EdgeProcess::ENROLLMENT);
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_THAT(reply.body, HasSubstr(tried.refusal));
        std::filesystem::remove(lock);
        auto const listed = edge.api("GET", "/v1/nodes", std::nullopt, EdgeProcess::ENROLLMENT);
        ASSERT_EQ(listed.status, 200) << listed.body;
        EXPECT_THAT(listed.body, Not(HasSubstr(name)));
        EXPECT_THAT(edge.log(), Not(HasSubstr(name + " registered")));
    }
    // With the lock its own again, a registration is stored and answered.
    edge.register_node("stored", wg::generate_keypair().public_key);
    EXPECT_THAT(edge.api("GET", "/v1/nodes", std::nullopt, EdgeProcess::ENROLLMENT).body, HasSubstr("\"stored\""));
}

// The processes whose environment holds entry, by pid.
std::vector<pid_t> processes_with(std::string const& entry)
{
    std::vector<pid_t> found;
    for (auto const& process : running_processes()) {
        auto const& environment = process.environment;
        if (std::find(environment.begin(), environment.end(), entry) != environment.end())
            found.push_back(process.pid);
    }
    return found;
}

// What the edge and the node agent start may outlive them (wireguard-go, where
// the kernel has no WireGuard); it must not carry their secrets, while the
// rest of the environment still passes. On the kernel's WireGuard nothing is
// started for the tunnel, and still no process but the two holds a secret.
TEST(EdgePrivacy, WhatTheEdgeAndTheNodeStartCarriesNoSecretVariable)
{
    REQUIRE_TUNNELS();
    Road road(VORLA_EXECUTABLE);
    auto const dns_secret = "dns-provider-secret-" + random_suffix();
    Environment const secrets { { "VORLA_ENROLLMENT_TOKEN", Road::ENROLLMENT_TOKEN },
        { "VORLA_DNS_TOKEN", dns_secret }, { "VORLA_PRIVACY_MARKER", "passed-on" } };
    EdgeProcess edge(VORLA_EXECUTABLE);
    edge.start(secrets);
    road.start_edge();
    road.write_node_file("");
    road.start_up(1, secrets);
    ASSERT_TRUE(eventually([&] { return road.node_wg_dump().find("10.100.0.0/24") != std::string::npos; }))
        << road.up().output();

    std::vector<std::pair<NetNs const*, std::string>> const interfaces { { &edge.ns(), edge.hub_interface() },
        { &road.node_ns(), road.node_interface() } };
    for (auto const& [ns, interface] : interfaces) {
        EXPECT_TRUE(expect_wg_transport(*ns, interface)) << interface;
        auto environment = userspace_wg_environment(interface);
        if (kernel_wireguard_expected()) {
            EXPECT_FALSE(environment) << "a wireguard-go runs " << interface;
            continue;
        }
        ASSERT_TRUE(environment) << "no wireguard-go runs " << interface;
        EXPECT_THAT(secret_entries(*environment), IsEmpty()) << interface;
        EXPECT_THAT(*environment, ::testing::Contains("VORLA_PRIVACY_MARKER=passed-on")) << interface;
    }
    EXPECT_THAT(processes_with("VORLA_DNS_TOKEN=" + dns_secret),
        ::testing::UnorderedElementsAre(edge.process().pid(), road.up().pid()));
}

std::size_t lines_matching(std::string const& log, std::string const& pattern)
{
    std::regex const line(pattern);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
}

// An operator follows the fleet in the log, and fail2ban finds the refused
// tokens with the peer's address: one line for a burst, not one per try.
TEST(EdgePrivacy, EachChangeOfTheFleetIsOneInfoLineAndRefusedTokensAWarnWithoutAnyToken)
{
    REQUIRE_TUNNELS();
    EdgeProcess edge(VORLA_EXECUTABLE);
    edge.start();
    auto const keys = wg::generate_keypair();
    auto const key = keys.public_key;
    auto home = edge.register_node("home", key);
    json web { { "name", "web" }, { "host", "web.example.com" }, { "path_prefix", "/app" }, { "port", 8080 },
        { "auth", { { "basic", { { { "user", "alice" }, { "password", "alice-password" } } } } } } };
    ASSERT_EQ(edge.api("POST", "/v1/nodes/" + home.id + "/services", web, home.token).status, 200);
    // The sweep finds the node silent for longer than the 1 s timeout.
    ASSERT_TRUE(eventually([&] { return edge.log().find("timed out -> dead") != std::string::npos; })) << edge.log();
    ASSERT_EQ(edge.api("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, home.token).status, 200);
    // The node registers again, proving that it holds its key.
    auto const hub = edge::Store::open(edge.database())->server_keypair().public_key;
    api::RegisterReq request { "home", key, std::nullopt };
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto proof = api::make_register_proof(wg::shared_secret(keys.private_key, hub), hub, request, now.count());
    auto reregistered = edge.api("POST", "/v1/register",
        json { { "name", "home" }, { "public_key", key },
            { "proof", { { "time", proof.time }, { "nonce", proof.nonce }, { "mac", proof.mac } } } },
        EdgeProcess::ENROLLMENT);
    ASSERT_EQ(reregistered.status, 200) << reregistered.body;
    EdgeProcess::Node again { home.id, reregistered.parsed().at("token") };
    ASSERT_EQ(edge.api("DELETE", "/v1/nodes/" + home.id + "/services/web", std::nullopt, again.token).status, 200);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(edge.api("POST", "/v1/nodes/" + home.id + "/heartbeat", std::nullopt, "forged-node-token").status, 401);
        EXPECT_EQ(edge.api("GET", "/v1/nodes", std::nullopt, "forged-enrollment-token").status, 401);
    }
    ASSERT_EQ(edge.api("DELETE", "/v1/nodes/" + home.id, std::nullopt, again.token).status, 200);
    auto attic = edge.register_node("attic", wg::generate_keypair().public_key);
    auto removal = edge.command({ "node-rm", attic.id });
    ASSERT_EQ(removal.status, 0) << removal.err;

    auto const log = edge.log();
    auto const home_node = "node \"home\" \\(" + home.id + "\\)";
    std::string const info = "Z  INFO vorlad::api: ";
    EXPECT_EQ(lines_matching(log, info + home_node + " registered at 10\\.100\\.0\\.2\n"), 1u) << log;
    EXPECT_EQ(lines_matching(log,
                  info + "service \"web\" of " + home_node + " exposed at \"web\\.example\\.com/app\" -> port 8080\n"),
        1u)
        << log;
    // A machine that stalls for longer than the 1 s timeout lets a later sweep
    // find the node silent again; each death and revival is still its own line.
    EXPECT_GE(lines_matching(log, "INFO vorlad::lifecycle: node home \\(" + home.id + "\\) timed out -> dead"), 1u) << log;
    EXPECT_GE(lines_matching(log, info + home_node + " heartbeat after timeout -> active; restoring routes\n"), 1u) << log;
    EXPECT_EQ(lines_matching(log, info + home_node + " re-registered at 10\\.100\\.0\\.2(; active again)?\n"), 1u) << log;
    EXPECT_EQ(lines_matching(log, info + "service \"web\" of " + home_node + " withdrawn from \"web\\.example\\.com\"\n"),
        1u)
        << log;
    EXPECT_EQ(lines_matching(log, info + home_node + " deregistered; its services withdrawn\n"), 1u) << log;
    EXPECT_EQ(lines_matching(log, "Z  WARN vorlad::api: refused token from 127\\.0\\.0\\.1\n"), 1u) << log;
    EXPECT_EQ(lines_matching(log, "refused"), 1u) << "ten refusals within a minute make one line:\n"
                                                  << log;
    EXPECT_THAT(removal.err, HasSubstr("INFO vorla: node \"attic\" (" + attic.id + ") removed with node-rm"));

    for (auto const& secret : { std::string(EdgeProcess::ENROLLMENT), home.token, again.token, attic.token,
             std::string("forged-node-token"), std::string("forged-enrollment-token"), std::string("alice-password") }) {
        EXPECT_THAT(log, Not(HasSubstr(secret)));
        EXPECT_THAT(removal.err, Not(HasSubstr(secret)));
    }
}

// One subscriber's /64 holds as many IPv6 addresses as it likes: its
// refused tokens are one source, one line and one entry, whichever of its
// addresses they come from; another /64 is a source of its own.
TEST(EdgePrivacy, RefusedTokensFromTheAddressesOfOneSlash64AreOneLine)
{
    REQUIRE_TUNNELS();
    EdgeProcess edge(VORLA_EXECUTABLE);
    edge.write_config("", "[::]");
    for (auto const* address : { "2001:db8:7:1::a/64", "2001:db8:7:1::b/64", "2001:db8:7:2::c/64" })
        run_checked({ "ip", "-n", edge.ns().name(), "-6", "address", "add", address, "dev", "lo", "nodad" });
    edge.start();
    auto const url = fmt::format("http://[2001:db8:7:1::a]:{}/v1/nodes", edge.port());
    for (auto const* from : { "2001:db8:7:1::a", "2001:db8:7:1::b", "2001:db8:7:1::b", "2001:db8:7:2::c" }) {
        auto refused = edge.ns().run({ "curl", "-sS", "--max-time", "20", "--interface", from, "-o", "/dev/null", "-w",
            "%{http_code}", "-H", "Authorization: Bearer forged-enrollment-token", url });
        EXPECT_EQ(refused.out, "401") << from << ": " << refused.err;
    }

    auto const log = edge.log();
    std::string const warn = "Z  WARN vorlad::api: refused token from ";
    EXPECT_EQ(lines_matching(log, warn + "2001:db8:7:1::/64\n"), 1u) << log;
    EXPECT_EQ(lines_matching(log, warn + "2001:db8:7:2::/64\n"), 1u) << log;
    EXPECT_EQ(lines_matching(log, "refused"), 2u) << log;
}

}
}
