/*
 * Installs and removes the systemd unit that starts the agent at boot as the operator who ran
 * sudo. cmd_enable resolves the node file to a canonical path and checks that it parses. It then
 * calls install_boot_service, which writes the unit atomically, makes sure the group exists,
 * reloads systemd, and enables and starts the unit. exec_start_argument quotes each ExecStart
 * word, so that systemd's own unquoting and expansion give back the original text. cmd_disable
 * stops and disables the unit, deletes its file (a missing file is fine), and reloads systemd.
 */
#include "vorla/cli/commands.hpp"
#include "vorla/cli/exit_status.hpp"
#include "vorla/host/host_setup.hpp"
#include "vorla/cli/io_error.hpp"
#include "vorla/agent/node_file.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/file.hpp>
#include <vorla-core/text.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace vorla::node {

namespace {

constexpr char const* ENABLE_AS_USER
    = "run as: sudo vorla enable  (from your normal user, so the service runs as you — not root)";

// An empty argument must be quoted, or it would vanish as a word. Bytes up to 0x20 cover the space
// and the control bytes, and 0x7f is DEL.
bool needs_quoting(std::string_view argument)
{
    if (argument.empty())
        return true;
    for (char c : argument) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return true;
        switch (c) {
        case '"':
        case '\'':
        case '\\':
        case '%':
        case '$':
        case ';':
            return true;
        default:
            break;
        }
    }
    return false;
}

}

// Worked examples: `/home/a b/vorla.yml` becomes `"/home/a b/vorla.yml"`, `50%$x` becomes
// `"50%%$$x"`, and a tab becomes `"\x09"`. A plain word such as `eth0` is returned unchanged.
std::string exec_start_argument(std::string_view argument)
{
    if (!needs_quoting(argument))
        return std::string(argument);
    // systemd unquotes and C-unescapes each word, then expands "%" specifiers
    // and, when the command runs, "$" variables: each gets its own doubling.
    std::string quoted = "\"";
    for (char c : argument) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '%':
            quoted += "%%";
            break;
        case '$':
            quoted += "$$";
            break;
        default:
            // Control bytes become \xNN escapes, which systemd's C-unescaping turns back into the
            // byte. A space is copied as it is, since the quotes keep it inside the word.
            if (byte < 0x20 || byte == 0x7f)
                quoted += fmt::format("\\x{:02x}", byte);
            else
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string boot_service_unit(
    std::string_view user, std::string_view executable, std::string_view node_file, std::string_view interface)
{
    // Capabilities come through AmbientCapabilities, so the non-root User can still configure
    // interfaces. RestartPreventExitStatus stops Restart=on-failure from looping when the agent
    // exits with KEY_IN_USE_STATUS. Only the executable, the file and the interface pass through
    // quoting.
    return fmt::format("[Unit]\n"
                       "Description=vorla agent (home node)\n"
                       "After=network-online.target\n"
                       "Wants=network-online.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "User={}\n"
                       "AmbientCapabilities=CAP_NET_ADMIN\n"
                       "CapabilityBoundingSet=CAP_NET_ADMIN\n"
                       "SupplementaryGroups={}\n"
                       "ExecStart={} up --file {} --interface {}\n"
                       "Restart=on-failure\n"
                       "RestartSec=5\n"
                       "RestartPreventExitStatus={}\n"
                       "\n"
                       "[Install]\n"
                       "WantedBy=multi-user.target\n",
        user, NET_ADMIN_GROUP, exec_start_argument(executable), exec_start_argument(node_file), exec_start_argument(interface),
        KEY_IN_USE_STATUS);
}

core::Task<> install_boot_service(std::string const& user, std::string const& node_file, std::string const& interface)
{
    auto unit = boot_service_unit(user, INSTALLED_EXECUTABLE, node_file, interface);
    // Mode 0644 is applied exactly, whatever the umask. A denied write is taken to mean the
    // command was not run as root.
    if (auto error = core::write_file_atomically(BOOT_SERVICE_FILE, unit, 0644, core::NewFileMode::Exact)) {
        if (is_permission_denied(error))
            throw core::Error("vorla enable must run as root — try: sudo vorla enable");
        throw wrap_io_error(error, fmt::format("write {}", BOOT_SERVICE_FILE));
    }
    // The service runs the executable as a member of the group, whether or
    // not its user is one; systemd refuses to start it while the group is
    // missing.
    co_await ensure_net_admin_group();
    // Braced lists stay out of co_await expressions: g++ 12 cannot keep their arrays.
    std::vector<std::string> reload { "daemon-reload" };
    // The reload comes before enabling, so that systemd knows the unit file just written.
    co_await run_systemctl(std::move(reload));
    std::vector<std::string> start { "enable", "--now", BOOT_SERVICE_UNIT };
    // `--now` both enables the unit at boot and starts it at once.
    co_await run_systemctl(std::move(start));
    write_stdout(fmt::format("\n✅ vorla will now start on boot (as {}, rootless).\n"
                             "   config:  {}  (edit + `sudo systemctl restart vorla` to apply)\n"
                             "   status:  systemctl status vorla\n"
                             "   logs:    journalctl -u vorla -f\n",
        user, node_file));
    // Without WireGuard in the kernel, the rootless service cannot create a tunnel, even though
    // the unit is installed.
    if (tunnels_need_root()) {
        print_note(fmt::format("note: this kernel has no WireGuard, so tunnels here need root: the service runs as {} "
                               "and cannot bring one up — boot a kernel with WireGuard, or run `sudo vorla up` "
                               "instead\n",
            user));
    }
}

core::Task<> cmd_enable(Cli const& cli)
{
    // Refuses when there is no usable SUDO_USER (unset, empty, root or not UTF-8), so the unit is
    // never written to run as root.
    auto operator_user = sudo_user();
    if (!operator_user)
        throw core::Error(ENABLE_AS_USER);
    auto const& user = *operator_user;

    std::error_code resolve_error;
    // The unit runs from another working directory, so the path must be absolute. A file that does
    // not exist fails here.
    auto resolved = std::filesystem::canonical(cli.file, resolve_error);
    if (resolve_error) {
        throw wrap_io_error(resolve_error,
            fmt::format("cannot find {} — run from the directory with your vorla.yml, or pass --file /abs/path",
                cli.file));
    }
    auto node_file = core::decode_output(resolved.native());
    try {
        // Parsed only to refuse a broken file before anything is installed; the loaded value is
        // discarded.
        VorlaFile::load(node_file);
    } catch (core::Error& failure) {
        throw std::move(failure).context(fmt::format("parse {}", node_file));
    }

    co_await install_boot_service(user, node_file, cli.interface);
}

core::Task<> cmd_disable()
{
    std::vector<std::string> stop { "disable", "--now", BOOT_SERVICE_UNIT };
    // run_program rather than run_required: a failed disable, such as for a unit that was never
    // installed, does not stop the removal, and its outcome is not looked at.
    co_await run_program("systemctl", std::move(stop));
    std::error_code remove_error;
    std::filesystem::remove(BOOT_SERVICE_FILE, remove_error);
    // A file that is already gone counts as removed, so disable can be run twice.
    if (remove_error && remove_error != std::errc::no_such_file_or_directory) {
        if (is_permission_denied(remove_error))
            throw core::Error("vorla disable must run as root — try: sudo vorla disable");
        throw wrap_io_error(remove_error, fmt::format("remove {}", BOOT_SERVICE_FILE));
    }
    std::vector<std::string> reload { "daemon-reload" };
    // Makes systemd drop the deleted unit.
    co_await run_program("systemctl", std::move(reload));
    write_stdout("✅ vorla boot service removed. (The tunnel stays up until `vorla down` or reboot.)\n");
}

}
