/*
 * Manages the system group whose members may run the capable executable, and adds users to it.
 * ensure_net_admin_group looks the group up and creates it with groupadd when it is missing, and
 * net_admin_group_or_note turns a failure there into a printed note. restrict_executable gives a
 * file to root and the group. admit_operators adds the sudo user and the boot service's user
 * through usermod. who_brings_tunnels_up builds the closing text about who can bring tunnels up.
 * External programs go through run_required, which turns a start failure or a non-zero exit into a
 * core::Error.
 */
#include "vorla/host/host_setup.hpp"

#include <vorla-core/file.hpp>
#include <vorla-core/text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorla::node {

namespace {

std::optional<gid_t> group_id()
{
    // getgrnam returns null both for a missing group and on lookup failure, and both give nullopt.
    if (struct group const* found = ::getgrnam(NET_ADMIN_GROUP))
        return found->gr_gid;
    return std::nullopt;
}

std::vector<std::string> group_members()
{
    std::vector<std::string> members;
    if (struct group const* found = ::getgrnam(NET_ADMIN_GROUP)) {
        // gr_mem is a null-terminated list of explicit members. Users who have the group as their
        // primary group are not listed.
        for (char** member = found->gr_mem; member && *member; ++member)
            members.emplace_back(*member);
    }
    return members;
}

template <typename Call>
void retrying(Call call)
{
    // Retries only on EINTR. Any other non-zero return throws with errno, so the call must set
    // errno when it fails.
    while (call() != 0) {
        if (errno != EINTR)
            throw core::Error::from_io(errno);
    }
}

}

core::Task<> run_required(std::string program, std::vector<std::string> arguments)
{
    // Formatted before the arguments are moved, for use in messages. For example, {"--system",
    // "g"} formats as ["--system", "g"].
    auto listed = fmt::format("{}", arguments);
    auto outcome = co_await run_program(program, std::move(arguments));
    if (outcome.start_failure)
        throw std::move(*outcome.start_failure).context(fmt::format("run {} {}", program, listed));
    if (!outcome.exit.success())
        throw core::Error::format("{} {} failed", program, listed);
}

std::optional<std::string> sudo_user()
{
    char const* set = std::getenv("SUDO_USER");
    std::string user = set ? set : "";
    // Empty, root and non-UTF-8 values all count as having no operator.
    if (user.empty() || user == "root" || !core::is_valid_utf8(user))
        return std::nullopt;
    return user;
}

core::Task<NetAdminGroup> ensure_net_admin_group()
{
    // An existing group is reported as not newly made.
    if (auto gid = group_id())
        co_return NetAdminGroup { *gid, false };
    // Braced lists stay out of co_await expressions: g++ 12 cannot keep their arrays.
    std::vector<std::string> arguments { "--system", NET_ADMIN_GROUP };
    co_await run_required("groupadd", std::move(arguments));
    // Looked up again to learn the gid that groupadd chose.
    auto gid = group_id();
    if (!gid)
        throw core::Error::format("group {} is still missing after groupadd", NET_ADMIN_GROUP);
    co_return NetAdminGroup { *gid, true };
}

core::Task<std::optional<NetAdminGroup>> net_admin_group_or_note()
{
    std::optional<NetAdminGroup> group;
    std::optional<core::Error> failure;
    try {
        group = co_await ensure_net_admin_group();
    } catch (core::Error& error) {
        failure = std::move(error);
    }
    // Only a note: installing goes on without a group, and the executable stays root's alone.
    if (failure) {
        print_note(fmt::format("note: could not make group {} ({}) — only root can run {}\n", NET_ADMIN_GROUP,
            failure->one_line(), INSTALLED_EXECUTABLE));
    }
    co_return group;
}

void restrict_executable(std::filesystem::path const& path, std::optional<gid_t> group)
{
    // The owner and group first: a change of owner clears the mode's special
    // bits, and the capability is set only after both.
    retrying([&] { return ::chown(path.c_str(), 0, group.value_or(0)); });
    // With the group, 0750 lets root run the file and members read and run it, while others get
    // nothing. Without a group the gid is 0 and the mode 0700.
    retrying([&] { return ::chmod(path.c_str(), group ? 0750 : 0700); });
}

core::Task<> admit_to_group(std::string const& user)
{
    std::vector<std::string> arguments { "-aG", NET_ADMIN_GROUP, user };
    std::optional<core::Error> failure;
    try {
        // `-aG` appends the group, keeping the user's other supplementary groups.
        co_await run_required("usermod", std::move(arguments));
    } catch (core::Error& error) {
        failure = std::move(error);
    }
    if (failure) {
        print_note(fmt::format("note: could not add {} to group {} ({}) — run: sudo usermod -aG {} {}\n", user,
            NET_ADMIN_GROUP, failure->one_line(), NET_ADMIN_GROUP, user));
    }
}

std::optional<std::string> boot_service_user_outside_group()
{
    // A unit that another user could have written names no one: an older
    // enable under a umask of 0 left it so.
    struct stat status { };
    // Gives nothing when the unit is missing, not owned by root, or writable by its group or by
    // others.
    if (::stat(BOOT_SERVICE_FILE, &status) != 0 || status.st_uid != 0 || (status.st_mode & 022) != 0)
        return std::nullopt;
    std::string unit;
    try {
        unit = core::read_whole_file(BOOT_SERVICE_FILE);
    } catch (std::system_error const&) {
        return std::nullopt; // none that systemd could read either
    }
    std::optional<std::string> user;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        // A unit that already lists the group under SupplementaryGroups needs no admission for its
        // user.
        if (line == fmt::format("SupplementaryGroups={}", NET_ADMIN_GROUP))
            return std::nullopt;
        // The last non-empty `User=` line wins, while a bare `User=` is ignored.
        if (line.starts_with("User=") && line.size() > 5)
            user = line.substr(5);
    }
    return user;
}

core::Task<> admit_operators(bool with_sudo_user)
{
    std::optional<std::string> admitted;
    if (with_sudo_user) {
        admitted = sudo_user();
        if (admitted)
            co_await admit_to_group(*admitted);
    }
    // Skipped when the unit's user is the sudo user who was just admitted, so nobody is added
    // twice.
    if (auto user = boot_service_user_outside_group(); user && user != admitted)
        co_await admit_to_group(*user);
}

std::string who_brings_tunnels_up(std::optional<gid_t> group)
{
    if (!group) {
        return fmt::format("   Tunnels: only root can run {} until group {} exists:\n"
                           "     sudo groupadd --system {} && sudo vorla install\n",
            INSTALLED_EXECUTABLE, NET_ADMIN_GROUP, NET_ADMIN_GROUP);
    }
    auto members = group_members();
    // For example, members {"ann", "bo"} list as "ann, bo".
    auto listed = members.empty() ? std::string("no members yet") : fmt::format("{}", fmt::join(members, ", "));
    auto const add_a_user = fmt::format("   Add a user: sudo usermod -aG {} <user>   # from their next login\n", NET_ADMIN_GROUP);
    if (tunnels_need_root()) {
        return fmt::format("   Tunnels: this kernel has no WireGuard, so only root can bring them up (sudo vorla up); "
                           "group {} ({}) may run {}, other users cannot\n{}",
            NET_ADMIN_GROUP, listed, INSTALLED_EXECUTABLE, add_a_user);
    }
    return fmt::format("   Tunnels: root and group {} ({}) can bring them up; other users cannot run {}\n{}",
        NET_ADMIN_GROUP, listed, INSTALLED_EXECUTABLE, add_a_user);
}

}
