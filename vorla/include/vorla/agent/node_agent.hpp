#pragma once

#include "vorla/cli/cli.hpp"
#include "vorla/agent/node_file.hpp"

#include <vorla-core/runtime.hpp>
#include <vorla-wg/backend.hpp>
#include <vorla-api/api_records.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The node agent (`up`, its detached form, `down`) and the pieces of it that
// are worth naming: what it sends for a service, the hub as its peer, and
// what a background agent is started with. Its lock: agent_lock.hpp.
namespace vorla::node {

// The expose request of one service of the node file: its prefix normalised
// (null when none is left), its auth block as written.
api::ExposeReq build_expose_request(std::string const& name, ServiceSpec const& service);

// "host" or "host/prefix" as the "exposed" event shows it.
std::string exposed_route_text(api::ExposeReq const& request);

// The hub as the node's only peer; its allowed-IPs text is one entry, unsplit.
wg::PeerSpec hub_peer_spec(api::ServerPeer const& hub);

// The command a background agent is started with: setsid --fork, this
// executable and the options of the command line that matter to `up`. The
// token never appears here; it travels in the child's environment.
std::vector<std::string> detached_up_arguments(Cli const& cli, std::filesystem::path const& executable);

}
