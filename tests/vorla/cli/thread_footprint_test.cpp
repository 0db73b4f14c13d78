// How many threads the executable holds, read from /proc: bounds that hold
// whatever the number of cores, since nothing but serve sizes itself to them.
#include <vorla-core/child_process.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorla::core;

namespace {

std::string proc_file(int pid, char const* name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

int threads_of(int pid)
{
    auto status = proc_file(pid, "status");
    auto at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        read = ends[0];
        write = ends[1];
    }
    ~Pipe()
    {
        for (int fd : { read, write })
            if (fd >= 0)
                ::close(fd);
    }
    void close_write() { ::close(std::exchange(write, -1)); }
    void close_read() { ::close(std::exchange(read, -1)); }
};

// Everything the pipe holds until its writers are gone.
std::string drain(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(count));
    return bytes;
}

int exit_status(Child const& child)
{
    int status = 0;
    ::waitpid(child.pid(), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}

// The version line is written into a full pipe, so the process stops in that
// write with every thread it ever starts.
TEST(ThreadFootprint, VersionIsWrittenWithTheOneThreadTheProcessStartsWith)
{
    Pipe output;
    ::fcntl(output.write, F_SETFL, O_NONBLOCK);
    std::string const filler(4096, 'x');
    while (::write(output.write, filler.data(), filler.size()) > 0) { }
    ::fcntl(output.write, F_SETFL, 0);

    ChildCommand command;
    command.program = VORLA_EXECUTABLE;
    command.arguments = { "--version" };
    command.output = ChildStream::duplicate_of(output.write);
    command.error = ChildStream::null();
    Child child = spawn_child(command);
    output.close_write();

    // A guard against a hang, not a measure of speed.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stopped in write(1, …): the process's syscall file names the call and its descriptor.
    auto const in_write = std::to_string(SYS_write) + " 0x1 ";
    while (!proc_file(child.pid(), "syscall").starts_with(in_write) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int const threads = threads_of(child.pid());
    auto const written = drain(output.read);

    EXPECT_EQ(exit_status(child), 0);
    EXPECT_TRUE(written.ends_with("xvorla 0.2.1\n"));
    EXPECT_EQ(threads, 1);
}

TEST(ThreadFootprint, AnIdleMcpServerHoldsAtMostThreeThreads)
{
    Pipe input;
    Pipe output;
    ChildCommand command;
    command.program = VORLA_EXECUTABLE;
    command.arguments = { "mcp" };
    command.input = ChildStream::duplicate_of(input.read);
    command.output = ChildStream::duplicate_of(output.write);
    command.error = ChildStream::null();
    Child child = spawn_child(command);
    input.close_read();
    output.close_write();

    // One exchange, then the server waits for the next line.
    std::string const ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    ASSERT_EQ(::write(input.write, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    std::string reply;
    pollfd readable { output.read, POLLIN, 0 };
    while (!reply.ends_with("\n") && ::poll(&readable, 1, 60000) == 1) {
        char buffer[512];
        auto count = ::read(output.read, buffer, sizeof buffer);
        if (count <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    int const threads = threads_of(child.pid());
    input.close_write();

    EXPECT_EQ(exit_status(child), 0);
    EXPECT_NE(reply.find("\"id\":1"), std::string::npos) << reply;
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, 3);
}
