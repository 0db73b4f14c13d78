#pragma once

#include <filesystem>

namespace vorla::node {

// The per-user directory ~/.vorla, found through HOME only; not created here.
// Throws "HOME is not set; cannot locate ~/.vorla" when HOME is unset or not
// UTF-8. An empty HOME gives the relative ".vorla".
std::filesystem::path state_dir();

enum class MakeFolder { No,
    Yes };

// The folder of the node's own files (~/.vorla, or the folder of a state
// file), which holds its private key and the lock that says which agent
// runs: made 0700 whatever the umask when missing (with MakeFolder::Yes),
// and refused, naming its owner and mode and what to run, when another user
// could change it (core::open_own_folder). One that is not there (and not
// made) holds nothing to refuse. Throws an Error.
void check_state_folder(std::filesystem::path const& folder, MakeFolder make);

}
