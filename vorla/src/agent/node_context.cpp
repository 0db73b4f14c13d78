#include "vorla/agent/node_context.hpp"

#include "vorla/agent/state_dir.hpp"
#include "vorla/cli/exit_status.hpp"
#include "vorla/cli/given_value.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <exception>
#include <initializer_list>

namespace vorla::node {

namespace {

constexpr char const* SERVER_FILE = "/etc/vorla/server";
constexpr char const* HOST_NAME_FILE = "/proc/sys/kernel/hostname";

// The value a small file holds, or nothing when it cannot be read or is
// blank; one that holds a control character is refused as any given value.
std::optional<std::string> read_value_file(char const* path)
{
    std::string text;
    try {
        text = core::read_text_file(path);
    } catch (std::exception const&) {
        return std::nullopt;
    }
    return given_value(path, text);
}

struct Candidate {
    std::string source;
    std::string_view value;
    Shown shown = Shown::Value;
};

std::optional<std::string> first_given(std::initializer_list<Candidate> candidates)
{
    for (auto const& candidate : candidates) {
        if (auto value = given_value(candidate.source, candidate.value, candidate.shown))
            return value;
    }
    return std::nullopt;
}

}

core::Error missing_value(std::string message, SavedCredentials const& saved)
{
    if (!saved.failure)
        return core::Error(std::move(message));
    auto error = *saved.failure;
    return std::move(error).context(std::move(message));
}

// Saved credentials are only one source among others; a damaged file must
// not stop a command that has the values elsewhere, but where no source has
// them, why the file could not be taken is said.
SavedCredentials load_saved_credentials()
{
    SavedCredentials saved;
    try {
        saved.path = (state_dir() / "credentials").string();
        saved.profile = Credentials::load().default_profile;
    } catch (ErrorWithStatus const&) {
        throw; // a HOME no command takes, not a file that failed to load
    } catch (core::Error const& error) {
        saved.failure = error;
    } catch (std::exception const& error) {
        saved.failure = core::Error(error.what());
    }
    return saved;
}

std::optional<std::string> read_server_file()
{
    return read_value_file(SERVER_FILE);
}

EdgeTarget resolve_edge(Cli const& cli, VorlaFile const* node_file)
{
    auto const saved = load_saved_credentials();
    auto url = first_given({ { "--server", cli.server.value_or("") },
        { fmt::format("server in {}", saved.path), saved.profile.server },
        { fmt::format("server in {}", cli.file), node_file ? std::string_view(node_file->server) : "" } });
    if (!url)
        url = read_server_file();
    if (!url)
        throw missing_value(
            "no edge URL — run `vorla auth --server <url> --token <token>`, or set `server:` in vorla.yml", saved);
    auto token = first_given({ { "--token", cli.token.value_or(""), Shown::Nothing },
        { fmt::format("token in {}", saved.path), saved.profile.token, Shown::Nothing } });
    if (!token)
        throw missing_value("no token — run `vorla auth --token <token>` (or pass --token / VORLA_ENROLLMENT_TOKEN)", saved);
    return EdgeTarget { std::move(*url), std::move(*token) };
}

std::string node_name(VorlaFile const& node_file)
{
    if (auto name = given_value("node in the node file", node_file.node))
        return *name;
    if (auto host = read_value_file(HOST_NAME_FILE))
        return *host;
    return "vorla-node";
}

VorlaFile load_node_file(std::string const& path)
{
    return core::with_context(fmt::format("load {}", path), [&] { return VorlaFile::load(path); });
}

std::optional<VorlaFile> load_node_file_if_present(std::string const& path)
{
    struct stat metadata { };
    if (::stat(path.c_str(), &metadata) != 0)
        return std::nullopt;
    try {
        return VorlaFile::load(path);
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

std::string state_path(Cli const& cli)
{
    if (auto given = given_value("--state", cli.state.value_or("")))
        return *given;
    return (state_dir() / "agent.json").string();
}

}
