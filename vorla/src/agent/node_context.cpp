#include "vorla/agent/node_context.hpp"

#include "vorla/agent/state_dir.hpp"
#include "vorla/cli/exit_status.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <exception>
#include <initializer_list>

namespace vorla::node {

namespace {

// The whole file as trimmed text, or nothing when it cannot be read or is blank.
std::optional<std::string> read_trimmed_file(char const* path)
{
    try {
        return non_empty_trimmed(core::read_text_file(path));
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

std::optional<std::string> first_given(std::initializer_list<std::string_view> candidates)
{
    for (auto candidate : candidates) {
        if (auto value = non_empty_trimmed(candidate))
            return value;
    }
    return std::nullopt;
}

}

// Saved credentials are only one source among others; a damaged file must
// not stop a command that has the values elsewhere.
Profile load_saved_profile()
{
    try {
        return Credentials::load().default_profile;
    } catch (ErrorWithStatus const&) {
        throw; // a HOME no command takes, not a file that failed to load
    } catch (std::exception const&) {
        return {};
    }
}

std::optional<std::string> non_empty_trimmed(std::string_view text)
{
    auto trimmed = core::trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> read_server_file()
{
    return read_trimmed_file("/etc/vorla/server");
}

EdgeTarget resolve_edge(Cli const& cli, VorlaFile const* node_file)
{
    auto const saved = load_saved_profile();
    auto url = first_given({ cli.server.value_or(""), saved.server, node_file ? node_file->server : "" });
    if (!url)
        url = read_server_file();
    if (!url)
        throw core::Error("no edge URL — run `vorla auth --server <url> --token <token>`, or set `server:` in vorla.yml");
    auto token = first_given({ cli.token.value_or(""), saved.token });
    if (!token)
        throw core::Error("no token — run `vorla auth --token <token>` (or pass --token / VORLA_ENROLLMENT_TOKEN)");
    return EdgeTarget { std::move(*url), std::move(*token) };
}

std::string node_name(VorlaFile const& node_file)
{
    if (auto name = non_empty_trimmed(node_file.node))
        return *name;
    if (auto host = read_trimmed_file("/proc/sys/kernel/hostname"))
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
    if (auto given = non_empty_trimmed(cli.state.value_or("")))
        return *given;
    return (state_dir() / "agent.json").string();
}

}
