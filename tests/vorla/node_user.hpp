#pragma once

// A user of the node commands: a home directory of their own, a working
// directory for vorla.yml, and the built vorla run from there.
#include "test_support.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorla::test {

class NodeUser {
public:
    ProcessOptions options() const
    {
        ProcessOptions options;
        options.env = {
            { "HOME", home.path().string() },
            { "VORLA_ENROLLMENT_TOKEN", std::nullopt },
            { "VORLA_FILE", std::nullopt },
            { "VORLA_STATE", std::nullopt },
            { "NO_COLOR", "1" },
        };
        options.cwd = work.path();
        return options;
    }

    ProcessResult run(std::vector<std::string> arguments) const { return run_vorla(std::move(arguments), options()); }

    void write_node_file(std::string_view text) const { write_file(work / "vorla.yml", text); }

    std::filesystem::path credentials() const { return home / ".vorla" / "credentials"; }
    void save_credentials(std::string_view server, std::string_view token) const
    {
        std::filesystem::create_directories(credentials().parent_path());
        write_file(credentials(), fmt::format("[default]\nserver = \"{}\"\ntoken = \"{}\"\n", server, token));
    }

    TempDir home;
    TempDir work;
};

// True when the host has its own edge URL file, which would answer where a
// test expects no URL at all.
inline bool host_has_server_file()
{
    return std::filesystem::exists("/etc/vorla/server");
}

// Runs a shell script as root in a private mount namespace, so that what it
// mounts is seen by its own processes only. "$VORLA" in the script is the
// built executable, "$SCRATCH" an empty directory of its own. Nothing when
// this process is not root.
inline std::optional<ProcessResult> run_in_mount_namespace(NodeUser const& user, std::string const& script,
    std::map<std::string, std::string> const& env = {})
{
    if (!have_root())
        return std::nullopt;
    TempDir scratch;
    auto options = user.options();
    options.env["VORLA"] = VORLA_EXECUTABLE;
    options.env["SCRATCH"] = scratch.path().string();
    for (auto const& [name, value] : env)
        options.env[name] = value;
    return run_process({ "unshare", "--mount", "--propagation", "private", "sh", "-c", script }, options);
}

// The script with `server_file` as /etc/vorla/server, on a tmpfs over
// /etc/vorla. A host without /etc/vorla gets one only in that namespace,
// through an overlay on /etc.
inline std::optional<ProcessResult> run_with_server_file(NodeUser const& user, std::string const& server_file,
    std::string const& script)
{
    std::string const setup = R"(set -e
if [ ! -d /etc/vorla ]; then
  mount -t tmpfs tmpfs "$SCRATCH"
  mkdir "$SCRATCH/upper" "$SCRATCH/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$SCRATCH/upper,workdir=$SCRATCH/work" /etc
  mkdir /etc/vorla
fi
mount -t tmpfs tmpfs /etc/vorla
printf '%s' "$SERVER_FILE" > /etc/vorla/server
set +e
)";
    return run_in_mount_namespace(user, setup + script, { { "SERVER_FILE", server_file } });
}

}
