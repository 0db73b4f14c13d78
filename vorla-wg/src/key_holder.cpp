#include "vorla-wg/key_holder.hpp"

#include "vorla-wg/driver/kernel_driver.hpp"
#include "vorla-wg/driver/link.hpp"
#include "vorla-wg/driver/uapi_driver.hpp"
#include "vorla-wg/keys.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>

#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

namespace vorla::wg {

namespace {

constexpr char const* UAPI_FOLDER = "/var/run/wireguard";
// A tun descriptor's fdinfo is a few short lines.
constexpr std::size_t FDINFO_BOUND = 64 * 1024;

std::vector<std::string> link_names()
{
    std::vector<std::string> names;
    if (auto* list = if_nameindex()) {
        for (auto* entry = list; entry->if_index != 0; ++entry)
            names.emplace_back(entry->if_name);
        if_freenameindex(list);
    }
    return names;
}

// The tun links a process holds open: the kernel writes "iff:\t<name>" in
// the fdinfo of a tun descriptor, under the name the link has now.
std::vector<std::string> tun_links_of(pid_t pid)
{
    std::vector<std::string> names;
    std::error_code failure;
    std::filesystem::directory_iterator descriptors(fmt::format("/proc/{}/fdinfo", pid), failure);
    for (; !failure && descriptors != std::filesystem::directory_iterator(); descriptors.increment(failure)) {
        std::string text;
        try {
            text = core::read_whole_file(descriptors->path(), core::FinalLink::Follow, FDINFO_BOUND);
        } catch (std::exception const&) {
            continue; // closed meanwhile
        }
        auto const at = text.find("iff:\t");
        if (at == std::string::npos)
            continue;
        auto const start = at + 5;
        names.push_back(text.substr(start, text.find('\n', start) - start));
    }
    return names;
}

// The inode of the socket listening at path, as this namespace's
// /proc/net/unix lists it: "Num RefCount Protocol Flags Type St Inode Path".
std::optional<std::string> listening_inode(std::filesystem::path const& path)
{
    std::string table;
    try {
        table = core::read_whole_file("/proc/net/unix", core::FinalLink::Follow);
    } catch (std::exception const&) {
        return std::nullopt;
    }
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;)
            field.push_back(word);
        // The connections it accepted carry its path too; only the one
        // listening has the flag __SO_ACCEPTCON.
        if (field.size() == 8 && field[7] == path.string() && field[3] == "00010000")
            return field[6];
    }
    return std::nullopt;
}

// The process that holds the socket of that inode: the daemon. (The peer
// credentials of a connection name the process that listened, which a
// daemon that forked into the background is not.)
std::optional<pid_t> holder_of_socket(std::string const& inode)
{
    auto const wanted = "socket:[" + inode + "]";
    std::error_code failure;
    std::filesystem::directory_iterator processes("/proc", failure);
    for (; !failure && processes != std::filesystem::directory_iterator(); processes.increment(failure)) {
        auto const name = processes->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unseen;
        std::filesystem::directory_iterator descriptors(processes->path() / "fd", unseen);
        for (; !unseen && descriptors != std::filesystem::directory_iterator(); descriptors.increment(unseen)) {
            std::error_code unread;
            if (std::filesystem::read_symlink(descriptors->path(), unread).string() == wanted && !unread)
                return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// The link of the userspace daemon behind one API socket when that daemon
// holds public_key.
std::optional<std::string> userspace_link_holding(std::filesystem::path const& socket, Key const& public_key)
{
    int fd = connect_uapi_socket(socket);
    if (fd < 0)
        return std::nullopt;
    // Any daemon's socket is asked, and one that is stopped never answers.
    timeval const patience { 2, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    auto const stem = socket.stem().string();
    Device device;
    try {
        device = UapiDriver(fd).get_device(stem);
    } catch (core::Error const&) {
        return std::nullopt;
    }
    if (device.public_key != public_key)
        return std::nullopt;
    auto const inode = listening_inode(socket);
    auto const daemon = inode ? holder_of_socket(*inode) : std::nullopt;
    for (auto const& name : daemon ? tun_links_of(*daemon) : std::vector<std::string> {})
        if (link_exists(name))
            return name;
    if (link_exists(stem))
        return stem;
    return std::nullopt;
}

std::optional<std::string> kernel_link_holding(std::string const& name, Key const& public_key)
{
    try {
        if (link_kind(name) == "wireguard" && KernelDriver().get_device(name).public_key == public_key)
            return name;
    } catch (core::Error const&) {
        // Unreadable: not known to hold it.
    }
    return std::nullopt;
}

}

std::vector<std::string> interfaces_holding(std::string const& private_key)
{
    Key own = core::with_context("private key", [&] { return parse_key(private_key); });
    Key const public_key = public_key_of(own);
    sodium_memzero(own.data(), own.size());

    std::vector<std::string> found;
    std::error_code failure;
    std::filesystem::directory_iterator sockets(UAPI_FOLDER, failure);
    for (; !failure && sockets != std::filesystem::directory_iterator(); sockets.increment(failure)) {
        if (sockets->path().extension() != ".sock")
            continue;
        if (auto name = userspace_link_holding(sockets->path(), public_key))
            found.push_back(std::move(*name));
    }
    for (auto const& name : link_names())
        if (auto held = kernel_link_holding(name, public_key))
            found.push_back(std::move(*held));
    return found;
}

std::optional<std::string> interface_holding(std::string const& private_key)
{
    auto found = interfaces_holding(private_key);
    if (found.empty())
        return std::nullopt;
    return std::move(found.front());
}

std::optional<std::string> remove_interface_holding(std::string const& private_key)
{
    auto name = interface_holding(private_key);
    if (name)
        core::with_context("remove_interface", [&] { delete_link(*name); });
    return name;
}

}
