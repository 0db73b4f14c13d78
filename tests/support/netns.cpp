/*
 * Builds the pieces that tests of real links and tunnels stand on, by driving the ip tool and a
 * few system calls. NetNs creates a randomly named namespace and deletes it on destruction. Its
 * run method prefixes a command with ip netns exec, while call forks a child that joins the
 * namespace and hands fn's result back through a pipe. VethPair keeps a reference to its left
 * NetNs, so that namespace must outlive the pair. ping expects to run inside call, since it sends
 * raw ICMP from whatever namespace its process is in.
 */
#include "netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vorla::test {

// Each random byte becomes two hex digits, high nibble first: 0xa3 gives "a3", so 3 bytes give 6
// characters.
std::string random_suffix(std::size_t bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device source;
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned value = source() & 0xff;
        text += digits[value >> 4];
        text += digits[value & 0xf];
    }
    return text;
}

std::string unique_name(std::string_view prefix)
{
    // Cutting the prefix to 9 characters and adding 6 hex digits keeps any name at 15 characters
    // or fewer; "vt" gives 8.
    std::string name(prefix.substr(0, 9));
    return name + random_suffix(3);
}

namespace {

bool on_path(std::string const& program)
{
    // command -v exits with status 0 only when the shell can find the program.
    return run_process({ "sh", "-c", "command -v " + program }).status == 0;
}

}

std::string netns_unavailable_reason()
{
    // Checks run in this order and the first missing requirement is the reason reported; when all
    // are present the empty string means the tests can run.
    if (!have_root())
        return "needs root (network namespaces and links)";
    for (char const* program : { "ip", "wireguard-go", "wg" }) {
        if (!on_path(program))
            return std::string(program) + " is not installed";
    }
    return "";
}

bool kernel_wireguard_expected()
{
    // A non-empty variable decides outright: only "kernel" gives true and any other value means
    // userspace. Unset or empty falls back to whether the module directory exists.
    char const* transport = std::getenv("VORLA_TEST_WG_TRANSPORT");
    if (transport && *transport)
        return std::string_view(transport) == "kernel";
    // Once a kernel link has been made, the module is loaded.
    return std::filesystem::exists("/sys/module/wireguard");
}

std::vector<std::string> unable_to_tunnel(std::vector<std::string> command)
{
    // On the kernel path setpriv drops net_admin from the bounding set. On the userspace path env
    // points the userspace implementation at a path that has no program.
    if (kernel_wireguard_expected())
        command.insert(command.begin(), { "setpriv", "--bounding-set", "-net_admin" });
    else
        command.insert(command.begin(), { "env", "WG_QUICK_USERSPACE_IMPLEMENTATION=/nonexistent/wireguard-go" });
    return command;
}

bool expect_wg_transport(NetNs const& ns, std::string const& interface)
{
    // -j prints a JSON array and -d adds linkinfo, whose info_kind names the link type.
    auto shown = ns.run({ "ip", "-j", "-d", "link", "show", "dev", interface });
    // A failing show, as for an absent interface, returns false without adding any expectation.
    if (shown.status != 0)
        return false;
    std::string kind;
    try {
        kind = nlohmann::json::parse(shown.out).at(0).at("linkinfo").value("info_kind", "");
    } catch (nlohmann::json::exception const&) {
        kind = "";
    }
    std::string const expected = kernel_wireguard_expected() ? "wireguard" : "tun";
    EXPECT_EQ(kind, expected) << interface << " in " << ns.name() << " is served by the wrong WireGuard:\n"
                              << shown.out;
    return true;
}

void delete_wg_interface(NetNs const& ns, std::string const& interface)
{
    // The check's result is not used: deletion happens whether or not the transport matched.
    expect_wg_transport(ns, interface);
    ns.run({ "ip", "link", "del", interface });
}

void run_checked(std::vector<std::string> const& argv)
{
    auto result = run_process(argv);
    if (result.status != 0) {
        std::string command;
        for (auto const& word : argv)
            command += (command.empty() ? "" : " ") + word;
        throw std::runtime_error(command + " failed: " + result.err + result.out);
    }
}

NetNs::NetNs(std::string_view prefix)
    : m_name(unique_name(prefix))
{
    run_checked({ "ip", "netns", "add", m_name });
    run_checked({ "ip", "-n", m_name, "link", "set", "lo", "up" });
}

NetNs::~NetNs()
{
    // The result is ignored, so a failed delete never throws from the destructor.
    run_process({ "ip", "netns", "del", m_name });
}

ProcessResult NetNs::run(std::vector<std::string> const& argv, ProcessOptions const& options) const
{
    std::vector<std::string> full { "ip", "netns", "exec", m_name };
    full.insert(full.end(), argv.begin(), argv.end());
    return run_process(full, options);
}

namespace {

// Retries partial writes until all text is out; on an error or a zero-byte write it stops
// silently, leaving the parent with a short answer.
void write_all(int fd, std::string const& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}

std::string NetNs::call(std::function<std::string()> const& fn) const
{
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of any program a process execs later.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fds[0]);
        // First byte: 'o' for a result, 'e' for the text of a failure.
        std::string answer;
        // setns moves only this forked child into the namespace, so the parent test process stays
        // where it was.
        int ns = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            answer = "ejoin network namespace " + m_name + " failed";
        } else {
            try {
                answer = "o" + fn();
            } catch (std::exception const& error) {
                answer = std::string("e") + error.what();
            }
        }
        write_all(pipe_fds[1], answer);
        // _exit ends the forked copy without running the test process's atexit handlers or static
        // destructors.
        _exit(0);
    }
    // Closing the parent's write end lets read return 0 once the child's end closes, so the loop
    // below ends.
    close(pipe_fds[1]);
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An empty answer means the child ended before writing anything, for example by crashing
    // inside fn.
    if (answer.empty())
        throw std::runtime_error("child in " + m_name + " died without an answer");
    // The first byte is the tag: "ofoo" returns "foo", "ebad" throws "bad".
    if (answer[0] == 'e')
        throw std::runtime_error(answer.substr(1));
    return answer.substr(1);
}

VethPair::VethPair(NetNs const& left, std::string const& left_address, NetNs const& right,
    std::string const& right_address)
    : m_left(left)
    , m_left_name(unique_name("vl"))
    , m_right_name(unique_name("vr"))
{
    // The peer end is created directly inside the right namespace, so both ends exist before any
    // address is added.
    run_checked({ "ip", "-n", left.name(), "link", "add", m_left_name, "type", "veth", "peer", "name", m_right_name,
        "netns", right.name() });
    run_checked({ "ip", "-n", left.name(), "addr", "add", left_address, "dev", m_left_name });
    run_checked({ "ip", "-n", right.name(), "addr", "add", right_address, "dev", m_right_name });
    run_checked({ "ip", "-n", left.name(), "link", "set", m_left_name, "up" });
    run_checked({ "ip", "-n", right.name(), "link", "set", m_right_name, "up" });
}

VethPair::~VethPair()
{
    // Deleting the left end also removes its peer in the right namespace.
    run_process({ "ip", "-n", m_left.name(), "link", "del", m_left_name });
}

namespace {

// Standard Internet checksum: adds big-endian 16-bit words, pads an odd last byte with zero, folds
// carries back in (0x12345 becomes 0x2346), then complements and returns the result in network
// byte order.
std::uint16_t checksum(void const* data, std::size_t length)
{
    auto const* bytes = static_cast<std::uint8_t const*>(data);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2)
        sum += static_cast<std::uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

}

bool ping(std::string const& address, int tries)
{
    sockaddr_in target {};
    target.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        throw std::runtime_error("ping: not an IPv4 address: " + address);
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        throw std::runtime_error(std::string("ping: raw socket: ") + std::strerror(errno));
    // The process id, cut to 16 bits, tags these echoes so that replies to other processes' pings
    // on the raw socket can be told apart.
    auto id = static_cast<std::uint16_t>(getpid());
    bool answered = false;
    for (int attempt = 0; attempt < tries && !answered; ++attempt) {
        icmphdr request {};
        request.type = ICMP_ECHO;
        request.un.echo.id = htons(id);
        request.un.echo.sequence = htons(static_cast<std::uint16_t>(attempt));
        // request was value-initialised, so the checksum is computed while its own field is still
        // zero, as ICMP requires.
        request.checksum = checksum(&request, sizeof request);
        sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        pollfd waiting { fd, POLLIN, 0 };
        // Each poll waits up to one second, and reading goes on while packets keep arriving, so
        // packets that are not a matching reply never end an attempt early.
        while (!answered && poll(&waiting, 1, 1000) > 0) {
            std::uint8_t packet[1500];
            ssize_t n = recv(fd, packet, sizeof packet, 0);
            if (n < static_cast<ssize_t>(sizeof(iphdr)))
                continue;
            auto const* ip = reinterpret_cast<iphdr const*>(packet);
            // ihl counts 32-bit words, so the usual 5 means a 20-byte IP header before the ICMP
            // part.
            std::size_t header = ip->ihl * 4u;
            if (n < static_cast<ssize_t>(header + sizeof(icmphdr)))
                continue;
            auto const* reply = reinterpret_cast<icmphdr const*>(packet + header);
            answered = reply->type == ICMP_ECHOREPLY && ntohs(reply->un.echo.id) == id
                && ip->saddr == target.sin_addr.s_addr;
        }
    }
    close(fd);
    return answered;
}

}
