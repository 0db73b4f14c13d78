#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vorla::node {

inline constexpr char const* VERSION = "0.2.1";
inline constexpr std::uint64_t DEFAULT_HEARTBEAT_SECS = 20;

namespace command {
struct Auth { };
struct Check { };
struct Up {
    bool detach = false;
};
struct Down {
    std::optional<std::string> service;
};
struct Ps { };
struct Ls { };
struct Diagnose {
    bool json = false;
};
struct Mcp { };
struct Install { };
struct Upgrade {
    std::string version = "latest";
    std::optional<std::string> from;
    bool force = false;
};
struct Enable { };
struct Disable { };
struct Serve { };
struct Reconcile { };
struct Nodes { };
struct NodeRm {
    std::string id;
};
struct Services { };
struct WgShow { };
struct GenToken { };
}

// One alternative per subcommand, in the order of the help listing.
using CliCommand = std::variant<command::Auth, command::Check, command::Up, command::Down, command::Ps, command::Ls,
    command::Diagnose, command::Mcp, command::Install, command::Upgrade, command::Enable, command::Disable,
    command::Serve, command::Reconcile, command::Nodes, command::NodeRm, command::Services, command::WgShow,
    command::GenToken>;

// The parsed command line.
struct Cli {
    std::string file = "vorla.yml";
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::optional<std::string> state;
    std::string interface = "wg0";
    std::string config = "/etc/vorla/vorlad.toml";
    std::uint64_t heartbeat_secs = DEFAULT_HEARTBEAT_SECS;
    CliCommand command;
};

}

namespace vorla::node {

// Builds the definition, parses argv and converts the result. Help, version
// and usage errors end the process here (status 0 for help and version,
// 2 for usage errors).
Cli cli_from_arg_matches(int argc, char** argv);

}
