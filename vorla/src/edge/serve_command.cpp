// `vorla serve`: the edge, run until the process is ended.
#include "vorla/cli/commands.hpp"
#include "vorla/edge/edge_config.hpp"

#include <vorlad/serve/serve.hpp>

namespace vorla::node {

core::Task<> cmd_serve(Cli const& cli)
{
    co_await edge::run_edge(read_edge_config(cli));
}

}
