#pragma once

#include "vorla-core/runtime.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Child processes: posix_spawnp to start, a pidfd watched by the I/O context
// to wait, pipes read asynchronously while waiting. No thread is blocked.
//
//     ChildCommand command { .program = "systemctl", .arguments = { "daemon-reload" } };
//     ChildExit exit = co_await run_child(command);   // throws: could not start
//     if (!exit.success()) ...                          // ran, but failed
namespace vorla::core {

// Where one of the child's standard streams goes.
struct ChildStream {
    enum class Kind {
        Inherit,    // the parent's own stream
        Null,       // /dev/null
        Capture,    // a pipe the parent reads to its end (output streams only)
        Descriptor, // a duplicate of `descriptor`, which the caller keeps
    };
    Kind kind = Kind::Inherit;
    int descriptor = -1;

    static ChildStream inherit() { return {}; }
    static ChildStream null() { return { Kind::Null }; }
    static ChildStream capture() { return { Kind::Capture }; }
    static ChildStream duplicate_of(int descriptor) { return { Kind::Descriptor, descriptor }; }
};

struct ChildCommand {
    // A bare name is looked up through PATH; a name with a slash is used as is.
    std::string program {};
    // The arguments after the program name.
    std::vector<std::string> arguments {};
    // Variables set (a value) or removed (nullopt) on top of the inherited environment.
    std::map<std::string, std::optional<std::string>> environment {};
    ChildStream input {};
    ChildStream output {};
    ChildStream error {};
    // The secret variables (is_secret_variable) are inherited only by the
    // program's own executable, which reads them; every other child, and
    // whatever it leaves running, starts without them. A secret set in
    // `environment` is passed either way.
    bool inherit_secrets = false;
};

// The variables through which this program takes secrets: the enrollment
// token and the DNS provider's token.
bool is_secret_variable(std::string_view name);

// How a child ended, with whatever was captured of its output.
struct ChildExit {
    std::optional<int> code;   // the exit status when it ended normally
    std::optional<int> signal; // the signal that ended it otherwise
    std::string output;        // captured standard output, raw bytes
    std::string error;         // captured standard error, raw bytes

    bool success() const { return code == 0; }
};

// A started child. Dropping it without waiting leaves the process running
// (the detached agent relies on this); only its descriptors are closed.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(Child const&) = delete;
    ~Child();

    int pid() const { return m_pid; }

    // Reads the captured streams to their end and waits for the exit, all on
    // the awaiting coroutine's executor. Call at most once.
    Task<ChildExit> wait();

private:
    friend Child spawn_child(ChildCommand const& command);
    Child(int pid, int pidfd, int output, int error);

    int m_pid;
    int m_pidfd;
    int m_output; // read end of the captured standard output, or -1
    int m_error;  // read end of the captured standard error, or -1
};

// Starts the child. Throws an Error carrying the system error when it cannot
// be started (program missing or not executable, no pipes, no pidfd), and an
// Error of its own, starting nothing, when the program, an argument or a
// variable holds a NUL, which execve would take as its end.
Child spawn_child(ChildCommand const& command);

// spawn_child, then wait.
Task<ChildExit> run_child(ChildCommand const& command);

// Captured bytes as UTF-8 text: each ill-formed sequence (its maximal
// subpart) becomes one U+FFFD.
std::string decode_output(std::string_view bytes);

// The path of the running executable as the kernel reports it
// (/proc/self/exe). Throws an Error carrying the system error.
std::filesystem::path current_executable();

}
