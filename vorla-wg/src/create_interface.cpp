#include "vorla-wg/driver/link.hpp"
#include "vorla-wg/driver/uapi_driver.hpp"

#include <vorla-core/error.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vorla::wg {

namespace {

constexpr auto socket_wait = std::chrono::seconds(10);

std::string userspace_program()
{
    char const* chosen = std::getenv("WG_QUICK_USERSPACE_IMPLEMENTATION");
    return chosen && *chosen ? chosen : "wireguard-go";
}

std::string read_all(int fd)
{
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Runs the implementation, which daemonises once the device and its API
// socket exist. Its standard error goes to an anonymous file rather than a
// pipe, since a daemon that kept a pipe open would hold us forever.
void run_userspace(std::string const& program, std::string const& name)
{
    int output = memfd_create("wg-userspace", MFD_CLOEXEC);
    if (output < 0)
        throw core::Error::from_io(errno).context("memfd_create");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    std::vector<char*> argv { const_cast<char*>(program.c_str()), const_cast<char*>(name.c_str()), nullptr };
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(output);
        throw core::Error::from_io(rc).context(fmt::format("start {}", program));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    std::string said = read_all(output);
    close(output);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        auto error = said.empty() ? core::Error::format("exit status {}", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
                                  : core::Error(said);
        throw error.context(fmt::format("{} {}", program, name));
    }
}

void wait_for_socket(std::string const& program, std::string const& name)
{
    auto path = uapi_socket_path(name);
    auto deadline = std::chrono::steady_clock::now() + socket_wait;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw core::Error::format("{} {} opened no API socket at {}", program, name, path.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}

void create_interface(std::string const& name)
{
    try {
        create_kernel_link(name);
    } catch (core::Error const& error) {
        // A kernel without WireGuard refuses the link kind; anything else
        // (the name taken, no permission) is the answer.
        if (error.os_error() != EOPNOTSUPP)
            throw;
        std::string program = userspace_program();
        run_userspace(program, name);
        wait_for_socket(program, name);
    }
    set_link_up(name);
}

}
