// `vorla serve`: the edge, run until the process is ended.
#include "vorla/cli/commands.hpp"
#include "vorla/edge/edge_config.hpp"

#include <vorlad/serve/serve.hpp>

namespace vorla::edge {

core::Task<> cmd_serve(node::Cli const& cli)
{
    co_await run_edge(read_edge_config(cli, EdgeRole::Serve));
}

}
