#pragma once

#include <vorla-core/child_process.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/runtime.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <sys/types.h>

// Preparing a host to run the agent without root: the installed executable
// with CAP_NET_ADMIN, the WireGuard module, the boot service. The commands
// themselves (cmd_install, cmd_enable, cmd_disable) are in commands.hpp.
namespace vorla::node {

inline constexpr char const* INSTALLED_EXECUTABLE = "/usr/local/bin/vorla";
inline constexpr char const* BOOT_SERVICE_FILE = "/etc/systemd/system/vorla.service";
inline constexpr char const* BOOT_SERVICE_UNIT = "vorla";
// The group whose members may run the installed executable, and with it
// hold CAP_NET_ADMIN; nobody else may run it.
inline constexpr char const* NET_ADMIN_GROUP = "vorla";

// How a helper program started by bare name (through PATH, standard streams
// inherited) ended: it could not be started, or it ran and exited.
struct ProgramOutcome {
    std::optional<core::Error> start_failure;
    core::ChildExit exit {};

    bool success() const { return !start_failure && exit.success(); }
};

core::Task<ProgramOutcome> run_program(std::string program, std::vector<std::string> arguments);

// Runs "setcap cap_net_admin+ep FILE" on the file that is to become
// /usr/local/bin/vorla, before it takes that name, and says how it went; a
// failure is only a note on standard error.
core::Task<> grant_net_admin(std::filesystem::path const& file);

// Throws "refusing to DOING into /usr/local/bin: …" naming the folder on the
// way to the installed executable that someone other than root may change.
void refuse_a_folder_others_can_change(std::string_view doing);

// Renames the staged file onto /usr/local/bin/vorla. The file it replaces
// first loses its capability and every right but root's, and gets them back
// when the rename fails, which throws failure_context over the system error.
void replace_installed_executable(std::filesystem::path const& staged, std::string const& failure_context);

// Whether tunnels here need root: the kernel has no WireGuard, so they run
// on wireguard-go, which gets no capability from the installed executable.
bool tunnels_need_root();

// Runs systemctl with these arguments. Throws "run systemctl [...]" over the
// system error when it cannot start, "systemctl [...] failed" when it exits
// non-zero.
core::Task<> run_systemctl(std::vector<std::string> arguments);

// Writes the unit for `vorla up` as this user and reloads and starts it.
core::Task<> install_boot_service(std::string const& user, std::string const& node_file, std::string const& interface);

// The unit file text, every line ended by a newline.
std::string boot_service_unit(
    std::string_view user, std::string_view executable, std::string_view node_file, std::string_view interface);

// One ExecStart argument as systemd reads it back unchanged: as it stands when
// it is plain, otherwise double-quoted with C escapes, "%%" and "$$".
std::string exec_start_argument(std::string_view argument);

// Whether the system refused a file operation for want of rights (EACCES or EPERM).
bool is_permission_denied(std::error_code const& error);

// Writes a note to standard error, after whatever standard output holds.
void print_note(std::string const& text);

// Runs program with these arguments. Throws "run PROGRAM [...]" over the
// system error when it cannot start, "PROGRAM [...] failed" when it exits
// non-zero.
core::Task<> run_required(std::string program, std::vector<std::string> arguments);

// The user who ran this command through sudo: SUDO_USER when it is set,
// valid UTF-8 and neither empty nor "root".
std::optional<std::string> sudo_user();

// The group's id, made with "groupadd --system vorla" when it is missing;
// created says whether it was. Throws what run_required throws, or "group
// vorla is still missing after groupadd".
struct NetAdminGroup {
    gid_t gid = 0;
    bool created = false;
};
core::Task<NetAdminGroup> ensure_net_admin_group();

// The same, but a failure is only a note on standard error that only root
// can run the executable, which is then made for root alone.
core::Task<std::optional<NetAdminGroup>> net_admin_group_or_note();

// Gives the file to root and the group (the group only when it has one) and
// makes it runnable by them alone: 0750, or 0700 without the group. Retries
// while interrupted; throws the system's error with no context.
void restrict_executable(std::filesystem::path const& path, std::optional<gid_t> group);

// Adds the user to the group ("usermod -aG vorla USER"); a failure is only a
// note on standard error.
core::Task<> admit_to_group(std::string const& user);

// The user of a boot unit written before the unit ran with the group: once
// the executable is the group's, that unit starts only with its user in it.
std::optional<std::string> boot_service_user_outside_group();

// Adds to the group the operator who ran this through sudo, when asked, and
// the user of a boot unit that does not run with the group, each once.
core::Task<> admit_operators(bool with_sudo_user);

// The lines that say who may now bring tunnels up and how to add a user.
std::string who_brings_tunnels_up(std::optional<gid_t> group);

}
