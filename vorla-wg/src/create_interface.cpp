#include "vorla-wg/driver/link.hpp"
#include "vorla-wg/driver/uapi_driver.hpp"

#include <vorla-core/child_process.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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
// pipe, since a daemon that kept a pipe open would hold us forever. The
// daemon outlives this process, so it starts without our secret variables.
void run_userspace(std::string const& program, std::string const& name)
{
    int output = memfd_create("wg-userspace", MFD_CLOEXEC);
    if (output < 0)
        throw core::Error::from_io(errno).context("memfd_create");
    core::ChildCommand command {
        .program = program,
        .arguments = { name },
        .input = core::ChildStream::null(),
        .output = core::ChildStream::duplicate_of(output),
        .error = core::ChildStream::duplicate_of(output),
    };
    pid_t pid = 0;
    try {
        pid = core::spawn_child(command).pid();
    } catch (core::Error& error) {
        close(output);
        throw std::move(error).context(fmt::format("start {}", program));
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

// The socket file appears when the daemon binds it, a moment before it
// listens; a connection refused in that moment would be taken for a stale
// socket and the file removed. So the daemon counts as ready once it accepts.
bool accepts_connections(std::filesystem::path const& path)
{
    core::UniqueFd connection(connect_uapi_socket(path));
    return connection.get() >= 0;
}

void wait_for_socket(std::string const& program, std::string const& name)
{
    auto path = uapi_socket_path(name);
    auto deadline = std::chrono::steady_clock::now() + socket_wait;
    while (!accepts_connections(path)) {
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
