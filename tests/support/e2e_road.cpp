/*
 * Runs the pieces of an end-to-end test. BackgroundProcess spawns a long-running program through
 * `env`, with both output streams in a file. SampleService forks an HTTP responder inside a
 * namespace. Road builds an edge namespace and a node namespace, joins them by a veth pair, and
 * drives `vorla serve`, edge commands, `vorla up` and node commands in them. Every wait polls
 * through eventually(). A BackgroundProcess reaps its child in running() and keeps the status, so
 * waitpid is not called on that pid once running() has reaped it. Road writes the edge
 * configuration when it is built, so a test may change the file before start_edge().
 */
#include "e2e_road.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

// The spawned `env` starts from this process's environment and applies only the listed changes on
// top.
extern char** environ;

namespace vorla::test {

namespace {

// A child that exited gives its exit code. A killed one gives 128 plus the signal, as shells
// report it: SIGKILL (9) gives 137.
int status_of(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// `env` sets and removes the variables, so the child's environment is this
// process's with the changes on top.
std::vector<std::string> with_environment(Environment const& env, std::vector<std::string> const& argv)
{
    // Removals come first, then assignments, then the command. For example, {A: nullopt, B: "1"}
    // with {"vorla", "up"} gives env -u A B=1 vorla up.
    std::vector<std::string> full { "env" };
    for (auto const& [name, value] : env) {
        if (!value) {
            full.push_back("-u");
            full.push_back(name);
        }
    }
    for (auto const& [name, value] : env) {
        if (value)
            full.push_back(name + "=" + *value);
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}

// The condition is tried before the deadline is checked. It therefore runs at least once even with
// a zero limit, and the last try may come up to 100 ms after the deadline.
bool eventually(std::function<bool()> const& condition, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::uint16_t wait_for_listening(BackgroundProcess& process)
{
    static std::regex const listening("listening on [0-9.]+:([0-9]+)");
    std::smatch found;
    std::string output;
    bool const up = eventually([&] {
        output = process.output();
        // A process that has ended also stops the wait, so a crash fails at once rather than after
        // the default 60 s.
        return std::regex_search(output, found, listening) || !process.running();
    });
    // found stays empty when the wait ended because the process stopped without printing the line.
    if (!up || found.empty())
        throw std::runtime_error("not listening: " + output);
    return static_cast<std::uint16_t>(std::stoul(found[1].str()));
}

std::uint16_t random_port()
{
    // Below the kernel's ephemeral range (32768 on), which a connection just
    // made in the same namespace may hold.
    std::random_device source;
    // x % 12768 lies between 0 and 12767, so the port lies between 20000 and 32767.
    return static_cast<std::uint16_t>(20000 + source() % 12768);
}

BackgroundProcess::BackgroundProcess(
    std::vector<std::string> const& argv, Environment const& env, std::filesystem::path output)
    : m_output(std::move(output))
{
    auto full = with_environment(env, argv);
    // Both output streams are duplicated from this one descriptor, and O_APPEND keeps their writes
    // from overwriting each other. O_CLOEXEC keeps the original descriptor out of the child, while
    // the dup2 copies as 1 and 2 stay open across exec.
    int fd = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("open " + m_output.string() + ": " + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is /dev/null, so a read from it sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    std::vector<char*> args;
    for (auto const& arg : full)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH for "env", which is always args[0].
    int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    // posix_spawnp returns its error number rather than setting errno, hence strerror(rc).
    if (rc != 0)
        throw std::runtime_error("cannot start " + full[0] + ": " + std::strerror(rc));
}

BackgroundProcess::~BackgroundProcess()
{
    // The child is stopped and reaped here, so a test that fails does not leave it running.
    stop();
}

std::string BackgroundProcess::output() const
{
    // A log that does not exist reads as "".
    return std::filesystem::exists(m_output) ? read_file(m_output) : "";
}

bool BackgroundProcess::running()
{
    // Once the child is reaped its pid may belong to another process, so the stored status answers
    // from then on.
    if (m_status)
        return false;
    int wait_status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. Only a return equal to the pid means
    // that it ended and has been reaped.
    if (::waitpid(m_pid, &wait_status, WNOHANG) == m_pid) {
        m_status = status_of(wait_status);
        return false;
    }
    return true;
}

bool BackgroundProcess::wait_for_exit(std::chrono::seconds limit)
{
    return eventually([&] { return !running(); }, limit);
}

bool BackgroundProcess::wait_for_output(std::string const& text, std::chrono::seconds limit)
{
    eventually([&] { return output().find(text) != std::string::npos || !running(); }, limit);
    // The text is checked again because the wait also ends when the process ends. Text that was
    // printed just before the exit still counts as false, since running() is then false.
    return output().find(text) != std::string::npos && running();
}

void BackgroundProcess::stop()
{
    // This call also reaps a child that has already ended and records its status.
    if (!running())
        return;
    ::kill(m_pid, SIGTERM);
    // SIGTERM gets 10 s. After that, SIGKILL and a blocking waitpid reap the child; otherwise
    // wait_for_exit() has already stored the status.
    if (!wait_for_exit(std::chrono::seconds(10))) {
        ::kill(m_pid, SIGKILL);
        int wait_status = 0;
        ::waitpid(m_pid, &wait_status, 0);
        m_status = status_of(wait_status);
    }
}

SampleService::SampleService(NetNs const& ns, std::uint16_t port, std::string body)
    : m_port(port)
{
    // The reply states its length and closes the connection, so the client knows where the body
    // ends. A body of "hi" gives Content-Length: 2.
    auto response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    auto ns_path = "/var/run/netns/" + ns.name();
    int ready[2];
    // The child writes one byte to this pipe once it listens. If it exits without writing, the
    // parent reads end of file.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::close(ready[0]);
        int ns_fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        // The namespace is joined through its file under /var/run/netns, the path that `ip netns`
        // uses. _exit leaves the parent's handlers and destructors unrun in the forked child.
        if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0)
            ::_exit(1);
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The address is zero-initialised, so sin_addr binds every address of the namespace.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
            ::_exit(1);
        // This byte tells the parent that the port is bound and listening.
        [[maybe_unused]] auto said = ::write(ready[1], "r", 1);
        ::close(ready[1]);
        for (;;) {
            // A failed accept is retried. The loop ends only with the SIGKILL that the destructor
            // sends.
            int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            // Read the request head, then answer and close.
            char buffer[4096];
            // last holds the four most recent bytes across reads, so a "\r\n\r\n" split between
            // two reads still ends the head.
            char last[4] = {};
            bool head_done = false;
            for (ssize_t n; !head_done && (n = ::read(connection, buffer, sizeof buffer)) > 0;) {
                for (ssize_t i = 0; i < n && !head_done; ++i) {
                    std::memmove(last, last + 1, 3);
                    last[3] = buffer[i];
                    head_done = std::memcmp(last, "\r\n\r\n", 4) == 0;
                }
            }
            // Any request body is left unread. The reply goes out once the head ends or the client
            // stops sending.
            [[maybe_unused]] auto written = ::write(connection, response.data(), response.size());
            ::close(connection);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent closed its write end before this read, so 0 (end of file) here means the child
    // exited before it could listen.
    auto got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (got != 1) {
        // The child that gave up is reaped before the throw.
        int wait_status = 0;
        ::waitpid(m_pid, &wait_status, 0);
        throw std::runtime_error("sample service could not listen on port " + std::to_string(port));
    }
}

// The child loops in accept without end, so it takes SIGKILL, and waitpid then reaps it.
SampleService::~SampleService()
{
    ::kill(m_pid, SIGKILL);
    int wait_status = 0;
    ::waitpid(m_pid, &wait_status, 0);
}

// Members are built in declaration order: both directories, then both namespaces, then the veth
// pair that joins them.
Road::Road(std::string vorla)
    : m_vorla(std::move(vorla))
    , m_edge_ns("ve")
    , m_node_ns("vn")
    , m_veth(m_edge_ns, std::string(EDGE_ADDRESS) + "/24", m_node_ns, "192.0.2.2/24")
    , m_hub_interface(unique_name("wgh"))
    , m_node_interface(unique_name("wgn"))
    , m_api_port(random_port())
{
    // The configuration exists from construction on, so tests may edit it before start_edge().
    write_edge_config();
}

// wireguard-go holds its namespace until its device goes, so the interfaces
// are deleted before the namespaces.
Road::~Road()
{
    // A detached agent that a failed test left behind.
    if (std::filesystem::exists(pid_file())) {
        // Only a file of digits alone is taken as a pid; anything else sends no signal.
        auto text = read_file(pid_file());
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
            ::kill(static_cast<pid_t>(std::stol(text)), SIGTERM);
    }
    // The agent and then the edge are stopped before the interfaces go. The veth pair, namespaces
    // and directories are released after this body, in reverse declaration order.
    m_up.reset();
    m_edge.reset();
    delete_wg_interface(m_node_ns, m_node_interface);
    delete_wg_interface(m_edge_ns, m_hub_interface);
}

std::string Road::edge_url() const
{
    return "http://" + std::string(EDGE_ADDRESS) + ":" + std::to_string(m_api_port);
}

void Road::write_edge_config(std::string const& extra) const
{
    write_file(edge_config(),
        "listen = \"" + std::string(EDGE_ADDRESS) + ":" + std::to_string(m_api_port) + "\"\n"
            + "database = \"" + edge_database().string() + "\"\n"
            + "enrollment_token = \"" + ENROLLMENT_TOKEN + "\"\n" + "[overlay]\n" + "public_endpoint = \""
            + EDGE_ADDRESS + ":51820\"\n" + "[wg]\n" + "interface = \"" + m_hub_interface + "\"\n" + "[ingress]\n"
            + "dynamic_dir = \"" + (m_edge_dir / "dynamic").string() + "\"\n" + extra);
}

void Road::replace_in_edge_config(std::string const& text, std::string const& replacement) const
{
    auto config = read_file(edge_config());
    auto const at = config.find(text);
    if (at == std::string::npos)
        throw std::runtime_error("no " + text + " in the edge configuration:\n" + config);
    write_file(edge_config(), config.replace(at, text.size(), replacement));
}

void Road::start_edge(std::vector<std::string> const& launcher, Environment env)
{
    std::vector<std::string> argv { "ip", "netns", "exec", m_edge_ns.name() };
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.insert(argv.end(), { m_vorla, "serve", "--config", edge_config().string() });
    // emplace leaves a key that is already in env alone, so the caller's value wins. The nullopt
    // removes an inherited VORLA_ENROLLMENT_TOKEN.
    env.emplace("NO_COLOR", "1");
    env.emplace("VORLA_ENROLLMENT_TOKEN", std::nullopt);
    m_edge = std::make_unique<BackgroundProcess>(argv, env, m_edge_dir / "serve.log");
    // An early exit also ends this wait; the check below tells the two cases apart. Because curl
    // runs with --fail, status 0 means that /healthz answered with a success status.
    bool answering = eventually([&] {
        if (!m_edge->running())
            return true;
        return fetch_from_edge(edge_url() + "/healthz").status == 0;
    });
    if (!answering || !m_edge->running())
        throw std::runtime_error("vorla serve did not come up:\n" + m_edge->output());
}

void Road::stop_edge()
{
    if (m_edge)
        m_edge->stop();
}

ProcessResult Road::edge_command(std::vector<std::string> arguments) const
{
    arguments.insert(arguments.begin(), m_vorla);
    arguments.push_back("--config");
    arguments.push_back(edge_config().string());
    ProcessOptions options;
    options.env = { { "NO_COLOR", "1" } };
    return m_edge_ns.run(arguments, options);
}

ProcessResult Road::fetch_from_edge(std::string const& url) const
{
    // --fail turns an HTTP error status into a nonzero exit, and --max-time bounds each try at 10
    // s.
    return m_edge_ns.run({ "curl", "-sS", "--fail", "--max-time", "10", url });
}

void Road::write_node_file(std::string const& services_yaml) const
{
    // The node name is always home. services_yaml makes up the rest of the file, for example
    // "services:\n" followed by service_yaml() entries.
    write_file(node_file(), "node: home\n" + services_yaml);
}

Environment Road::node_env(Environment extra) const
{
    // emplace keeps any key the caller already set, so an extra HOME overrides the node's home.
    extra.emplace("HOME", node_home().string());
    extra.emplace("NO_COLOR", "1");
    extra.emplace("VORLA_ENROLLMENT_TOKEN", std::nullopt);
    return extra;
}

std::vector<std::string> Road::node_options() const
{
    return { "--file", node_file().string(), "--server", edge_url(), "--token", ENROLLMENT_TOKEN, "--interface",
        m_node_interface };
}

ProcessResult Road::node_command(std::vector<std::string> arguments, Environment extra) const
{
    std::vector<std::string> argv { m_vorla };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.env = node_env(std::move(extra));
    return m_node_ns.run(argv, options);
}

BackgroundProcess& Road::start_up(std::uint64_t heartbeat_secs, Environment extra)
{
    // The heartbeat period and the node options come before the `up` subcommand.
    std::vector<std::string> argv { "ip", "netns", "exec", m_node_ns.name(), m_vorla, "--heartbeat-secs",
        std::to_string(heartbeat_secs) };
    auto options = node_options();
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("up");
    // Assigning m_up stops any earlier foreground up, but only after the new process has been
    // spawned.
    m_up = std::make_unique<BackgroundProcess>(argv, node_env(std::move(extra)), node_home() / "up-foreground.log");
    return *m_up;
}

BackgroundProcess& Road::start_heartbeating(std::uint64_t heartbeat_secs)
{
    auto& up = start_up(heartbeat_secs);
    // With 1, the expected line is "heartbeating every 1s". The wait also fails if up exits after
    // printing it.
    if (!up.wait_for_output("heartbeating every " + std::to_string(heartbeat_secs) + "s"))
        throw std::runtime_error("vorla up did not start heartbeating:\n" + up.output());
    return up;
}

void Road::stop_up()
{
    if (m_up)
        m_up->stop();
}

std::string Road::node_wg_dump() const
{
    // Only standard output is returned, so a failing `wg` gives whatever it printed there.
    return m_node_ns.run({ "wg", "show", m_node_interface, "dump" }).out;
}

}
