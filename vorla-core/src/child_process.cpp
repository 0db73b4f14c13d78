/*
 * Starts programs with posix_spawnp and collects how they end. spawn_child refuses commands
 * holding a NUL, sets up the three standard streams as spawn file actions, builds argv and the
 * environment, spawns, and opens a pidfd. The Child it returns owns the pidfd and the parent's
 * read ends of captured streams. Child::wait hands those descriptors to one watcher and two
 * readers that run together, so a child filling a pipe is drained while its exit is awaited.
 * Descriptors meant only for the child are held in the parent until the spawn has copied them.
 */
#include "vorla-core/child_process.hpp"

#include "vorla-core/error.hpp"
#include "vorla-core/file.hpp"
#include "vorla-core/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's environment, a null-ended array of "name=value" strings, walked by
// child_environment.
extern char** environ;

namespace vorla::core {

namespace asio = boost::asio;

namespace {

// A copy of fd at 3 or above, close-on-exec. Keeping our ends off 0, 1 and 2
// means a dup2 onto the child's standard stream never meets itself, which
// would leave the close-on-exec flag set and the stream closed in the child.
UniqueFd duplicate_above_standard(int fd)
{
    return UniqueFd(static_cast<int>(check_errno(::fcntl(fd, F_DUPFD_CLOEXEC, 3), "duplicate descriptor")));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe()
{
    int ends[2];
    // Both ends are close-on-exec: the child receives its end only through a dup2 action, whose
    // copy drops the flag.
    check_errno(::pipe2(ends, O_CLOEXEC), "create pipe");
    UniqueFd read(ends[0]);
    UniqueFd write(ends[1]);
    // The originals close as read and write go out of scope; if descriptors 0 or 1 were free,
    // pipe2 could have returned them, so only the copies at 3 or above survive.
    return { duplicate_above_standard(read.get()), duplicate_above_standard(write.get()) };
}

class FileActions {
public:
    // A failed init throws before construction ends, so the destructor only ever destroys an
    // initialised object.
    FileActions() { check_spawn(::posix_spawn_file_actions_init(&m_actions)); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(FileActions const&) = delete;
    FileActions& operator=(FileActions const&) = delete;

    void duplicate(int from, int to) { check_spawn(::posix_spawn_file_actions_adddup2(&m_actions, from, to)); }
    void open_null(int to, int flags) { check_spawn(::posix_spawn_file_actions_addopen(&m_actions, to, "/dev/null", flags, 0)); }
    posix_spawn_file_actions_t const* get() const { return &m_actions; }

    // The posix_spawn functions return an error number rather than setting errno, so rc itself is
    // the error.
    static void check_spawn(int rc)
    {
        if (rc != 0)
            throw Error::from_io(rc);
    }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes()
    {
        FileActions::check_spawn(::posix_spawnattr_init(&m_attributes));
        // The child starts with no blocked signals and SIGPIPE at its default,
        // whatever the threads of this process have set for themselves.
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        FileActions::check_spawn(::posix_spawnattr_setsigmask(&m_attributes, &empty));
        FileActions::check_spawn(::posix_spawnattr_setsigdefault(&m_attributes, &defaults));
        // Without these flags the mask and the default set above would not be applied to the
        // child.
        FileActions::check_spawn(::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;

    posix_spawnattr_t const* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// The inherited environment with the command's changes applied.
std::vector<std::string> child_environment(ChildCommand const& command)
{
    auto const& changes = command.environment;
    std::vector<std::string> entries;
    // A secret is dropped unless the command inherits secrets, and a name the command changes is
    // dropped here and written below only when it has a value, so a change without one removes the
    // variable. An entry without '=' counts as a name in full.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        if (!command.inherit_secrets && is_secret_variable(name))
            continue;
        if (!changes.contains(std::string(name)))
            entries.emplace_back(text);
    }
    for (auto const& [name, value] : changes)
        if (value)
            entries.push_back(name + "=" + *value);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    // The pointers point into texts, which must outlive them and not grow; the final null ends the
    // array as execve expects.
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Sets up one standard stream of the child; returns the parent's read end
// when the stream is captured.
UniqueFd arrange_stream(FileActions& actions, std::vector<UniqueFd>& keep, ChildStream const& stream, int target)
{
    switch (stream.kind) {
    case ChildStream::Kind::Inherit:
        return UniqueFd();
    case ChildStream::Kind::Null:
        actions.open_null(target, target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        return UniqueFd();
    case ChildStream::Kind::Capture: {
        if (target == STDIN_FILENO)
            throw Error("standard input cannot be captured");
        Pipe pipe = make_pipe();
        // The write end goes to the child; the parent keeps only the read end, so its reader sees
        // the end once the child's copies close.
        actions.duplicate(pipe.write.get(), target);
        keep.push_back(std::move(pipe.write));
        return std::move(pipe.read);
    }
    case ChildStream::Kind::Descriptor: {
        // Copied above 2 even when the caller's descriptor already is target, such as 1 for
        // standard output, so the dup2 never meets itself.
        UniqueFd copy = duplicate_above_standard(stream.descriptor);
        actions.duplicate(copy.get(), target);
        keep.push_back(std::move(copy));
        return UniqueFd();
    }
    }
    // Reached only with a kind outside the enumeration's values.
    std::abort();
}

// The program, its arguments and its environment reach execve as C strings:
// a NUL inside one would end it there and start another command than the
// one built.
void check_fits_argv(ChildCommand const& command)
{
    auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (holds_nul(command.program))
        throw Error("the program name holds a NUL byte, which a command line cannot carry");
    for (std::size_t i = 0; i < command.arguments.size(); ++i)
        if (holds_nul(command.arguments[i]))
            throw Error::format("argument {} of {} holds a NUL byte, which a command line cannot carry", i + 1,
                command.program);
    for (auto const& [name, value] : command.environment)
        if (holds_nul(name) || (value && holds_nul(*value)))
            throw Error::format("the environment variable {} holds a NUL byte, which an environment cannot carry",
                std::string_view(name).substr(0, name.find('\0')));
}

int open_pidfd(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Task<std::string> read_to_end(int fd)
{
    std::string bytes;
    // A stream that was not captured has no descriptor: its text is empty.
    if (fd < 0)
        co_return bytes;
    // The stream takes the descriptor over and closes it when the coroutine ends.
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
    char buffer[8192];
    for (;;) {
        auto [failure, count] = co_await stream.async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Bytes are appended before failure is looked at; at the end of the pipe the count adds
        // nothing.
        bytes.append(buffer, count);
        if (failure == asio::error::eof)
            break;
        if (failure)
            throw Error::from_io(failure).context("read child output");
    }
    co_return bytes;
}

struct Status {
    std::optional<int> code;
    std::optional<int> signal;
};

Task<Status> wait_for_exit(int pid, int pidfd)
{
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
    // A pidfd turns readable when its process has ended; the reap below then
    // returns at once.
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    int status = 0;
    // Retried only when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Error::from_io(errno).context("wait for child");
    }
    // With no options waitpid reports only an ended child, so a status that is not an exit is a
    // death by signal.
    if (WIFEXITED(status))
        co_return Status { WEXITSTATUS(status), std::nullopt };
    co_return Status { std::nullopt, WTERMSIG(status) };
}

}

bool is_secret_variable(std::string_view name)
{
    return name == "VORLA_ENROLLMENT_TOKEN" || name == "VORLA_DNS_TOKEN";
}

Child::Child(int pid, int pidfd, int output, int error)
    : m_pid(pid)
    , m_pidfd(pidfd)
    , m_output(output)
    , m_error(error)
{
}

// The moved-from Child holds -1 everywhere, so its destructor closes nothing and its wait throws.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidfd(std::exchange(other.m_pidfd, -1))
    , m_output(std::exchange(other.m_output, -1))
    , m_error(std::exchange(other.m_error, -1))
{
}

Child::~Child()
{
    for (int fd : { m_pidfd, m_output, m_error })
        if (fd >= 0)
            ::close(fd);
}

Task<ChildExit> Child::wait()
{
    using namespace asio::experimental::awaitable_operators;
    if (m_pidfd < 0)
        throw Error("child already waited for");
    // The descriptors pass to the readers and the watcher, which close them.
    int output = std::exchange(m_output, -1);
    int error = std::exchange(m_error, -1);
    // After this a second wait finds m_pidfd at -1 and throws.
    int pidfd = std::exchange(m_pidfd, -1);
    auto [status, captured_output, captured_error]
        = co_await (wait_for_exit(m_pid, pidfd) && read_to_end(output) && read_to_end(error));
    co_return ChildExit { status.code, status.signal, std::move(captured_output), std::move(captured_error) };
}

Child spawn_child(ChildCommand const& command)
{
    check_fits_argv(command);
    FileActions actions;
    SpawnAttributes attributes;
    std::vector<UniqueFd> child_ends; // closed in the parent once the child has them
    UniqueFd output = arrange_stream(actions, child_ends, command.output, STDOUT_FILENO);
    UniqueFd error = arrange_stream(actions, child_ends, command.error, STDERR_FILENO);
    // Standard input's call yields no descriptor, since a captured input is refused.
    arrange_stream(actions, child_ends, command.input, STDIN_FILENO);

    // argv[0] is the program as the command names it.
    std::vector<std::string> arguments { command.program };
    arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
    auto argv = pointers_to(arguments);
    auto environment = child_environment(command);
    auto envp = pointers_to(environment);

    pid_t pid = 0;
    // glibc reports a failed exec through the return value, so a missing or
    // non-executable program is an error here rather than a child exiting 127.
    int rc = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0)
        throw Error::from_io(rc);
    int pidfd = open_pidfd(pid);
    // Without a pidfd the child could never be waited for: it is killed and reaped before the
    // failure is reported, with errno saved first since kill and waitpid may change it.
    if (pidfd < 0) {
        int failure = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw Error::from_io(failure).context("open pidfd");
    }
    // Child takes the descriptors over from their UniqueFd owners; child_ends close here, after
    // the spawn.
    return Child(pid, pidfd, output.release(), error.release());
}

Task<ChildExit> run_child(ChildCommand const& command)
{
    Child child = spawn_child(command);
    // child stays in this frame until wait has consumed its descriptors.
    co_return co_await child.wait();
}

// Each ill-formed byte sequence becomes U+FFFD, so captured output reads as UTF-8 text.
std::string decode_output(std::string_view bytes) { return replace_ill_formed_utf8(bytes); }

std::filesystem::path current_executable()
{
    std::error_code failure;
    auto path = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure)
        throw Error::from_io(failure);
    return path;
}

}
