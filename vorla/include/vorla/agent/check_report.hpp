#pragma once

#include "vorla/agent/node_file.hpp"

#include <vorla-api/api_records.hpp>

#include <vector>

// The pre-flight check that `check` and `up` send, and what they print of it.
namespace vorla::node {

// The node's name and one proposed service per service of the node file, in
// name order, each prefix normalised (null when none is left); auth is not
// part of the check.
api::CheckReq build_check_request(VorlaFile const& node_file);

// What the check request cannot carry, checked here by the edge's own rules
// (those its registration and exposure apply): the name `up` registers, when
// the check asks under the edge's name for this node, then the basic-auth
// users of each service, whose passwords never go to the check. One error
// problem for the name and per faulty service, in name order.
std::vector<api::Problem> local_problems(VorlaFile const& node_file);

// The problems added after the edge's own, but for one the edge reported
// already; `ok` turns false when one of them is an error.
void add_problems(api::CheckResp& report, std::vector<api::Problem> problems);

// "services:", one line per service and an empty line; nothing at all for a
// node file without services.
void print_local_services(VorlaFile const& node_file);

// The edge's verdict: one line per problem and a closing line, or the one
// "no problems" line. It does not act on `ok`.
void print_check_report(api::CheckResp const& report);

}
