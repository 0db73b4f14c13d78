#include "vorla/host/host_setup.hpp"

#include "vorla/cli/commands.hpp"
#include "vorla/cli/io_error.hpp"
#include "vorla/cli/text_output.hpp"

#include <vorla-core/file.hpp>
#include <vorla-wg/driver/tunnel_rights.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace vorla::node {

namespace {

constexpr char const* INSTALL_STAGING_FILE = "/usr/local/bin/.vorla.install";
constexpr char const* MODULE_LIST_FILE = "/etc/modules-load.d/wireguard.conf";
// Far beyond any build of the executable.
constexpr std::size_t EXECUTABLE_READ_BOUND = std::size_t { 512 } << 20;

constexpr char const* INSTALL_NEEDS_ROOT = "vorla install must run as root — try:\n"
                                           "  sudo vorla install\n"
                                           "  (or) curl -fsSL <edge>/install.sh | bash";

// The system's own text of a failure, without any context put over it.
std::string system_text(core::Error const& error)
{
    return error.chain().back();
}

}

void print_note(std::string const& text)
{
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
}

bool is_permission_denied(std::error_code const& error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

core::Task<ProgramOutcome> run_program(std::string program, std::vector<std::string> arguments)
{
    // The child writes straight to our streams; what we printed must come first.
    std::fflush(stdout);
    core::ChildCommand command { .program = std::move(program), .arguments = std::move(arguments) };
    ProgramOutcome outcome;
    try {
        outcome.exit = co_await core::run_child(command);
    } catch (core::Error& failure) {
        outcome.start_failure = std::move(failure);
    }
    co_return outcome;
}

bool tunnels_need_root()
{
    try {
        return !wg::kernel_has_wireguard();
    } catch (core::Error const&) {
        return false; // a kernel that cannot be asked is not known to lack it
    }
}

core::Task<> grant_net_admin(std::filesystem::path const& file)
{
    // Braced lists stay out of co_await expressions: g++ 12 cannot keep their arrays.
    std::vector<std::string> arguments { "cap_net_admin+ep", file.string() };
    auto outcome = co_await run_program("setcap", std::move(arguments));
    if (outcome.start_failure) {
        print_note(fmt::format("note: `setcap` not found. Then run:\n"
                               "  sudo apt install libcap2-bin && sudo setcap cap_net_admin+ep {}\n",
            INSTALLED_EXECUTABLE));
    } else if (!outcome.exit.success()) {
        print_note(fmt::format("note: `setcap` failed. Install libcap2-bin and re-run, or `vorla up` will need sudo:\n"
                               "  sudo apt install libcap2-bin && sudo setcap cap_net_admin+ep {}\n",
            INSTALLED_EXECUTABLE));
    } else if (tunnels_need_root()) {
        write_stdout("   granted CAP_NET_ADMIN — but this kernel has no WireGuard, so tunnels here need root\n");
    } else {
        write_stdout("   granted CAP_NET_ADMIN — the agent runs without sudo\n");
    }
}

core::Task<> run_systemctl(std::vector<std::string> arguments)
{
    co_await run_required("systemctl", std::move(arguments));
}

core::Task<> cmd_install()
{
    std::filesystem::path running;
    try {
        running = core::current_executable();
    } catch (core::Error& failure) {
        throw std::move(failure).context("locate current executable");
    }

    refuse_a_folder_others_can_change("install");
    bool const copying = running != std::filesystem::path(INSTALLED_EXECUTABLE);
    if (copying) {
        // Root's alone until it is given to the group below, whatever the umask.
        std::error_code copy_error;
        try {
            auto bytes = core::read_whole_file(running, core::FinalLink::Follow, EXECUTABLE_READ_BOUND);
            copy_error = core::write_file_atomically(INSTALL_STAGING_FILE, bytes, 0700, core::NewFileMode::Exact);
        } catch (std::system_error const& failure) {
            copy_error = failure.code();
        }
        if (copy_error) {
            if (is_permission_denied(copy_error))
                throw core::Error(INSTALL_NEEDS_ROOT);
            throw wrap_io_error(copy_error, fmt::format("stage binary at {}", INSTALL_STAGING_FILE));
        }
    }

    std::optional<gid_t> group;
    if (auto made = co_await net_admin_group_or_note())
        group = made->gid;

    // Whether the executable now reaches only whom the closing lines name.
    bool restricted = true;
    if (copying) {
        // The name only ever points at root's file with its final rights.
        restrict_executable(INSTALL_STAGING_FILE, group);
        co_await grant_net_admin(INSTALL_STAGING_FILE);
        replace_installed_executable(INSTALL_STAGING_FILE, fmt::format("install binary to {}", INSTALLED_EXECUTABLE));
    } else {
        // Run from the installed path without rights, this is only a note.
        try {
            restrict_executable(INSTALLED_EXECUTABLE, group);
        } catch (core::Error const& failure) {
            restricted = false;
            print_note(fmt::format("note: could not give {} to root and group {} ({})\n", INSTALLED_EXECUTABLE,
                NET_ADMIN_GROUP, failure.message()));
        }
        co_await grant_net_admin(INSTALLED_EXECUTABLE);
    }

    // Whoever ran the install through sudo is the operator, told next to run `vorla up` as themselves.
    if (group)
        co_await admit_operators(true);

    std::vector<std::string> load_module { "wireguard" };
    auto modprobe = co_await run_program("modprobe", std::move(load_module));
    if (modprobe.start_failure) {
        print_note(fmt::format("note: could not run modprobe ({}) — assuming WireGuard is available\n",
            system_text(*modprobe.start_failure)));
    } else if (!modprobe.exit.success()) {
        print_note("note: `modprobe wireguard` returned non-zero (may be built into the kernel)\n");
    }

    if (auto error = core::write_file_atomically(MODULE_LIST_FILE, "wireguard\n", 0644, core::NewFileMode::Exact))
        print_note(fmt::format("note: could not persist module load ({})\n", core::Error::from_io(error).message()));

    write_stdout(fmt::format("\n✅ vorla installed to {}\n"
                             "   Next:\n"
                             "     vorla auth --token <token>   # rootless — join the edge, once\n"
                             "     vorla up                     # rootless — bring up the tunnel now\n"
                             "     sudo vorla enable            # start on boot (runs as you, not root)\n"
                             "{}",
        INSTALLED_EXECUTABLE, restricted ? who_brings_tunnels_up(group) : ""));
}

}
