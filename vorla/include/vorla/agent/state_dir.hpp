#pragma once

#include <filesystem>

namespace vorla::node {

// The per-user directory ~/.vorla, found through HOME only; not created here.
// Throws "HOME is not set; cannot locate ~/.vorla" when HOME is unset or not
// UTF-8. An empty HOME gives the relative ".vorla".
std::filesystem::path state_dir();

}
