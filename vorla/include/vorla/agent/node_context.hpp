#pragma once

#include "vorla/cli/cli.hpp"
#include "vorla/agent/credentials.hpp"
#include "vorla/agent/node_file.hpp"

#include <vorla-core/error.hpp>

#include <optional>
#include <string>
#include <string_view>

// What every node-side command finds out first: which edge, which token,
// what the node is called, whether a node file is at hand, where the agent
// state lives. Reads the command line, the environment and small files only.
// A blank value counts as not given, and every text returned is trimmed of
// ASCII blanks (given_value); a value holding a control character is a
// usage error that names its source, whichever source it came from.
namespace vorla::node {

// The edge to talk to and the enrollment token to present.
struct EdgeTarget {
    std::string url;
    std::string token;

    bool operator==(EdgeTarget const&) const = default;
};

// The edge URL from --server, the saved credentials, the node file's
// `server`, then /etc/vorla/server; the token from --token (or
// VORLA_ENROLLMENT_TOKEN), then the saved credentials. Credentials that
// cannot be loaded count as empty, but when a value is missing its message
// stands over why they could not be. The URL is settled first; each missing
// value fails with its own message.
EdgeTarget resolve_edge(Cli const& cli, VorlaFile const* node_file);

// The trimmed content of /etc/vorla/server; nothing when it is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_server_file();

// The node file's `node`, else the kernel's host name, else "vorla-node".
std::string node_name(VorlaFile const& node_file);

// The saved credentials as a source of values: their profile, empty when
// they cannot be loaded for any reason (HOME unusable, unreadable file, bad
// TOML), and then why.
struct SavedCredentials {
    Profile profile;
    std::string path; // the file's, which names the source of its values
    std::optional<core::Error> failure;
};
SavedCredentials load_saved_credentials();

// The error of a value that no source gave, over why the saved credentials,
// which might have held it, could not be taken.
core::Error missing_value(std::string message, SavedCredentials const& saved);

// VorlaFile::load with "load {path}" over its failure.
VorlaFile load_node_file(std::string const& path);

// The node file at path when it exists and loads; nothing otherwise, silently.
std::optional<VorlaFile> load_node_file_if_present(std::string const& path);

// --state (or VORLA_STATE) when given, else ~/.vorla/agent.json. Throws the
// error of state_dir when it is needed and HOME cannot be used.
std::string state_path(Cli const& cli);

}
