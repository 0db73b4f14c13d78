#pragma once

#include "vorla/cli/cli.hpp"

#include <vorlad/config/config.hpp>

namespace vorla::edge {

// The edge configuration named by --config (VORLA_CONFIG, else
// "/etc/vorla/vorlad.toml"); a failed load reads "load edge config {path}"
// over the loader's error. Every edge-role command starts here; `serve`
// also refuses, in the same words, what only it needs (check_serving).
enum class EdgeRole { LocalCommand,
    Serve };
VorladConfig read_edge_config(node::Cli const& cli, EdgeRole role = EdgeRole::LocalCommand);

}
