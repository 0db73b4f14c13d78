#include "fleet_store.hpp"

#include <vorla-wg/keys.hpp>
#include <vorlad/store.hpp>
#include <vorlad/tokens.hpp>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>

namespace vorla::fleet {

namespace {

constexpr std::uint32_t NETWORK = (10u << 24) | (100u << 16);
constexpr std::uint32_t HUB = NETWORK | 1;
constexpr std::uint32_t BROADCAST = NETWORK | 0xffff;

}

void seed_nodes(std::filesystem::path const& database, std::size_t first, std::size_t count,
    std::filesystem::path const& nodes_file)
{
    auto store = edge::Store::open(database);
    std::set<std::uint32_t> used;
    for (auto const& address : store->used_tunnel_ips())
        used.insert(address.to_uint());
    std::ofstream out(nodes_file, std::ios::app);
    if (!out)
        throw std::runtime_error(fmt::format("open {}", nodes_file.string()));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::uint32_t candidate = NETWORK + 1;
    for (std::size_t n = 0; n < count; ++n) {
        while (candidate == HUB || used.contains(candidate))
            ++candidate;
        if (candidate >= BROADCAST)
            throw std::runtime_error("10.100.0.0/16 is full");
        auto address = boost::asio::ip::address_v4(candidate++);
        auto token = edge::generate_token();
        auto id = edge::generate_token().substr(0, 32);
        store->insert_node(edge::NodeRow { id, fmt::format("fleet-{}", first + n), wg::generate_keypair().public_key,
                               address.to_string(), edge::NodeStatus::Active, now, now },
            edge::hash_token(token));
        out << id << ' ' << token << '\n';
    }
}

void mark_all_dead(std::filesystem::path const& database)
{
    auto store = edge::Store::open(database);
    for (auto const& node : store->list_nodes())
        store->set_status(node.id, edge::NodeStatus::Dead);
}

}
