#pragma once

#include <filesystem>
#include <string>

namespace vorla::node {

// The TOML table `default` of ~/.vorla/credentials.
struct Profile {
    std::string server; // the edge URL
    std::string token;  // the enrollment token that edge accepted

    bool operator==(Profile const&) const = default;
};

// The edge URL and enrollment token saved by `auth`. An empty text means
// nothing saved.
struct Credentials {
    Profile default_profile; // the table `default`

    // The saved record; empty when the file does not exist. Throws the
    // state_dir error, "read {}" or "parse {}" (with the path) over the cause.
    static Credentials load();

    // Replaces the file, readable by its owner only, and returns its path.
    // Throws the state_dir error or "write {}" over the cause.
    std::filesystem::path save() const;

    bool operator==(Credentials const&) const = default;
};

}
