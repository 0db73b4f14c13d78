#pragma once

#include <vorla-core/error.hpp>
#include <vorla-core/runtime.hpp>

#include <cstddef>
#include <string>
#include <string_view>

// Replacing the installed executable with a downloaded release. The command
// itself (cmd_upgrade) is in commands.hpp.
namespace vorla::node {

// Checks the downloaded executable, test-runs it with --version, moves it over
// /usr/local/bin/vorla unless it is the running version (or force), grants
// the capability and restarts the unit that ran the old one.
core::Task<> swap_in_upgrade(std::string const& body, std::string const& running_version, bool force);

// Restarts the first active unit of "vorlad" and "vorla"; only prints.
core::Task<> restart_services();

// "downloaded file is not a Linux executable ({} bytes) — …"
core::Error not_elf_error(std::size_t bytes);

// Whether the published checksum text (as sha256sum writes it: the digest
// first, in hex of either case) is the SHA-256 of body.
bool matches_published_sha256(std::string_view body, std::string_view published);

}
