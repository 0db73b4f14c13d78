/*
 * Gives tests small process-level helpers, the largest of which runs a child process to
 * completion. ScopedEnv and merged_environment both work on this process's environment: the first
 * changes it for one scope, and the second builds a child's environment from it without changing
 * it. run_process joins the pieces. It spawns the child on three pipes, feeds stdin and drains
 * stdout and stderr from one poll loop until both outputs reach end of file or the time-out
 * passes, and only then reaps the child for its status.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

// POSIX leaves environ undeclared in the headers, so it is declared here; merged_environment reads
// it as the base for a child's variables.
extern char** environ;

namespace vorla::test {

TempDir::TempDir()
    : ScratchDir(std::filesystem::temp_directory_path(), "vorla-test")
{
}

// m_old is an optional, so a variable that was set to an empty string is restored as empty rather
// than removed.
ScopedEnv::ScopedEnv(char const* name, char const* value)
    : m_name(name)
{
    // getenv points into the environment, which setenv may change, so the old text is copied into
    // m_old before the variable is overwritten.
    if (char const* old = std::getenv(name))
        m_old = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// A variable that was absent at construction is unset again, even if the test set it in between.
ScopedEnv::~ScopedEnv()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

void write_file(std::filesystem::path const& path, std::string_view content)
{
    // trunc replaces any earlier content, so the file ends up holding exactly content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream failed and write does nothing, so this one check covers both
    // opening and writing.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // Copies the whole stream buffer, so an empty file gives an empty string.
    text << in.rdbuf();
    return text.str();
}

void expect_read_without_waiting(std::filesystem::path const& path, std::function<void()> const& read)
{
    // The read runs on its own thread so that this thread can stop waiting after 20 seconds even
    // if the read never returns.
    auto reading = std::async(std::launch::async, read);
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the read of " << path << " is still waiting";
        // A reader waiting in open(), or in read() with no writer left, sees the end.
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    // get waits for the read to end, which the open above makes possible, and rethrows anything
    // read threw into the test.
    reading.get();
}

namespace {

// Returns NAME=value strings sorted by name, because they pass through a std::map; a later
// duplicate in environ overwrites an earlier one. The split is at the first equals sign, so A=b=c
// gives the name A and the value b=c. Example: environ PATH=/bin and changes {HOME: nullopt, X:
// "1"} give PATH=/bin and X=1, with HOME removed if it was present.
std::vector<std::string> merged_environment(std::map<std::string, std::optional<std::string>> const& changes)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto const& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> result;
    for (auto const& [name, value] : variables)
        result.push_back(name + "=" + value);
    return result;
}

}

ProcessResult run_process(std::vector<std::string> const& argv, ProcessOptions const& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0, 1 and 2 makes copies
    // without that flag, so the child keeps its standard streams.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (options.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    auto environment = merged_environment(options.env);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp searches PATH when args[0] has no slash, and returns an error number instead of
    // setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends; otherwise its own copies of the write ends would keep
    // reads from ever seeing end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }

    ProcessResult result;
    std::size_t written = 0;
    int input_fd = in_pipe[1];
    // With no input, stdin is closed at once so the child sees end of file; otherwise the write
    // end becomes non-blocking so that a full pipe cannot stall the loop.
    if (options.input.empty()) {
        close(input_fd);
        input_fd = -1;
    } else {
        fcntl(input_fd, F_SETFL, O_NONBLOCK);
    }
    // Ignoring SIGPIPE for the whole process makes a write to a child that stopped reading return
    // an error instead of killing the test binary.
    signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    bool killed = false;
    // Only the output streams keep the loop going; stdin is offered only while there is input
    // left.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int count = 0;
        if (out_fd >= 0)
            fds[count++] = { out_fd, POLLIN, 0 };
        if (err_fd >= 0)
            fds[count++] = { err_fd, POLLIN, 0 };
        if (input_fd >= 0)
            fds[count++] = { input_fd, POLLOUT, 0 };
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At or past the deadline the child is killed and the loop stops without reading more; the
        // remaining descriptors are closed after the loop.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // Waiting at most one second per round keeps the deadline check current; the poll result
        // is not checked, and a round with no events just repeats.
        poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            // Writes as much of the rest as the pipe takes: 100000 bytes may go as 65536 and then
            // 34464 over two rounds. An error or a finished write closes stdin.
            if (fds[i].fd == input_fd) {
                ssize_t n = write(input_fd, options.input.data() + written, options.input.size() - written);
                if (n > 0)
                    written += static_cast<std::size_t>(n);
                if (n < 0 || written == options.input.size()) {
                    close(input_fd);
                    input_fd = -1;
                }
                continue;
            }
            char buffer[65536];
            // A result of 0 (end of file) or below 0 (error) both end that stream.
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // The sink is chosen before the descriptor variable is reset, while fds[i].fd still
            // matches out_fd or err_fd.
            std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    // After a time-out break, any stream still open is closed here.
    for (int fd : { input_fd, out_fd, err_fd }) {
        if (fd >= 0)
            close(fd);
    }
    int status = 0;
    // waitpid blocks until the child ends, which after SIGKILL is prompt; a killed run reports 128
    // + 9 = 137.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    if (killed)
        result.err += "\n[test support: killed after time-out]";
    return result;
}

bool have_root()
{
    // Requires an effective user id of 0 and a readable network-namespace entry in /proc.
    return geteuid() == 0 && access("/proc/self/ns/net", R_OK) == 0;
}

}
