#pragma once

#include <string>
#include <vector>

namespace vorla::api {

// One basic-auth login of a service. On the node the password is clear text
// from vorla.yml; on the edge it is stored as its bcrypt hash.
struct BasicUser {
    std::string user;
    std::string password;

    bool operator==(BasicUser const&) const = default;
};

// A service's authentication block, carried unchanged from the node file
// into the expose request.
struct Auth {
    std::vector<BasicUser> basic;

    bool operator==(Auth const&) const = default;
};

}
