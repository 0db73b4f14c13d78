#pragma once

#include <vorla-core/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

// What the public DNS says about a name, asked of a DNS-over-HTTPS resolver
// in its JSON form (VORLA_DOH_URL, else the public default), bypassing the
// node's own resolver, caches and hosts file.
namespace vorla::node {

// The A-record addresses of name in the resolver's order, duplicates kept;
// empty when the resolver's reply (a JSON object) holds none, as for a name
// that does not exist. Nothing when the resolver could not be asked: no
// client, no answer within 6 s, a body that broke off or is no JSON object.
// A new client per call; the name is sent unchanged.
core::Task<std::optional<std::vector<std::string>>> doh_resolve_a(std::string name);

// The "data" texts of the elements that are objects with "type" the integer
// 1; everything else is passed over.
std::vector<std::string> collect_a_records(nlohmann::json const& answers);

}
