#pragma once

#include <cstdint>

namespace vorla::core {

// Raises the soft limit on open files to the hard one, so that a server
// started under a low default (systemd's 1024) can hold as many connections
// as the host allows. Throws Error when the limit cannot be read or set.
void raise_open_file_limit();

// The soft limit on open files in force now.
std::uint64_t open_file_limit();

}
