#pragma once

#include <vorla-api/api_records.hpp>

namespace vorla::node {

// The edge's registration answer steers this host's routing table: the hub
// peer's allowed IPs become routes through the tunnel. Throws an Error naming
// the field unless `overlay_cidr` is a private IPv4 network (10/8,
// 172.16/12, 192.168/16 or 100.64/10) of prefix 8 to 30, `server.allowed_ips`
// is exactly that network, `prefix` is its prefix and `tunnel_ip` lies
// inside it. Checked before anything is saved or configured.
void check_registration_answer(api::RegisterResp const& answer);

}
