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
// are worth naming: what it sends for a service, the hub as its peer, and the
// pid file that ties a background agent to a later `down`.
namespace vorla::node {

// The expose request of one service of the node file: its prefix normalised
// (null when none is left), its auth block as written.
api::ExposeReq build_expose_request(std::string const& name, ServiceSpec const& service);

// "host" or "host/prefix" as the "exposed" event shows it.
std::string exposed_route_text(api::ExposeReq const& request);

// The hub as the node's only peer; its allowed-IPs text is one entry, unsplit.
wg::PeerSpec hub_peer_spec(api::ServerPeer const& hub);

// Writes the own process id to ~/.vorla/up.pid, creating the directory.
// Every failure is ignored: the pid file only helps a later `down`.
void write_up_pid();

// The process id that up.pid names, when its content is one: a positive
// decimal number within the range of process ids, blanks around it allowed,
// and not own_pid. Anything else names no process to signal.
std::optional<pid_t> pid_to_stop(std::string_view content, pid_t own_pid);

// The command a background agent is started with: setsid --fork, this
// executable and the options of the command line that matter to `up`. The
// token never appears here; it travels in the child's environment.
std::vector<std::string> detached_up_arguments(Cli const& cli, std::filesystem::path const& executable);

// Sends SIGTERM (through `kill`) to the agent up.pid names and removes the
// file; prints "✓ stopped background vorla up (pid N)" when it signalled.
// Never fails.
core::Task<> stop_background_up();

}
