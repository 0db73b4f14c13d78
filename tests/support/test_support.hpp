#pragma once

#include "scratch_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorla::test {

// A scratch directory under the system's temporary directory.
class TempDir : public ScratchDir {
public:
    TempDir();
};

// Sets (a value) or removes (nullptr) an environment variable for one scope,
// then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

void write_file(std::filesystem::path const& path, std::string_view content);
std::string read_file(std::filesystem::path const& path);

// Runs read, which reads the file at path (a FIFO, say) and must not wait on
// it. A read still waiting after a while fails the test and is let go by
// opening the FIFO's other end, so that a fault does not hold the test.
void expect_read_without_waiting(std::filesystem::path const& path, std::function<void()> const& read);

struct ProcessResult {
    int status = -1; // exit status; 128 + signal when killed by one
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables set (a value) or removed (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout { 60000 };
};

// Runs argv[0] (found through PATH when it has no slash) to its end,
// collecting both output streams. A run past the time-out is killed.
ProcessResult run_process(std::vector<std::string> const& argv, ProcessOptions const& options = {});

#ifdef VORLA_BUILT_EXECUTABLE
// The vorla under test: the one named by VORLA_TEST_EXECUTABLE (the release
// executable, say), or else the one this build made.
inline char const* executable_under_test()
{
    static std::string const path = [] {
        char const* chosen = std::getenv("VORLA_TEST_EXECUTABLE");
        return std::string(chosen && *chosen ? chosen : VORLA_BUILT_EXECUTABLE);
    }();
    return path.c_str();
}
#define VORLA_EXECUTABLE (::vorla::test::executable_under_test())

// Runs the built vorla with these arguments.
inline ProcessResult run_vorla(std::vector<std::string> arguments, ProcessOptions const& options = {})
{
    arguments.insert(arguments.begin(), VORLA_EXECUTABLE);
    return run_process(arguments, options);
}
#endif

// True when this process may create network namespaces and links; tests that
// need it call GTEST_SKIP() with a reason otherwise.
bool have_root();

}
