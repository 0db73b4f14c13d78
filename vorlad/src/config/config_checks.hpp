#pragma once

#include "vorlad/config/config.hpp"

namespace vorla::edge {

// Refuses, with EdgeError Config naming the key, a loaded configuration that
// could only fail once the edge runs: a hub outside its overlay, an overlay
// with no room for nodes or outside the private ranges nodes accept, an
// endpoint nodes cannot dial, a timeout that kills every node, a Traefik name
// that breaks the YAML, a file name that a NUL would cut short.
void check_config(VorladConfig const& config);

}
