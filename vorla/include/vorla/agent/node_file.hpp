#pragma once

#include <vorla-api/basic_auth.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vorla::node {

using api::Auth;
using api::BasicUser;

// One service of the node file.
struct ServiceSpec {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> path_prefix; // written `path-prefix` in the file
    std::optional<Auth> auth;

    bool operator==(ServiceSpec const&) const = default;
};

// The node file, vorla.yml: the edge, the node's name and its services.
struct VorlaFile {
    std::string server;
    std::string node;
    // Sorted by name in byte order; callers expose services in this order.
    std::map<std::string, ServiceSpec> services;

    // Reads the file. Throws EdgeError: Io when it cannot be read as UTF-8
    // text, Parse with the reader's message (entry path in front, position
    // behind) when it is not a valid node file. Unknown keys are refused.
    static VorlaFile load(std::filesystem::path const& path);

    bool operator==(VorlaFile const&) const = default;
};

}
