// vorla-fleet: seeds an edge's database with a fleet and drives a running
// edge on 127.0.0.1, printing "name_key=value" lines for bench/fleet.sh.
//   seed <database> <first> <count> <nodes file>
//   mark-dead <database>
//   register <port> <enrollment token> <first> <count> <nodes file> <limit s> <name>
//   once <port> <nodes file> <in flight> <limit s> <name>
//   rate <port> heartbeat|healthz <nodes file> <per second> <seconds> <connections> <limit s> <name>
#include "fleet_store.hpp"
#include "load.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace vorla::fleet;

unsigned long number(std::string const& text) { return std::stoul(text); }

int run(std::vector<std::string> const& args)
{
    auto const& command = args.at(0);
    if (command == "seed" && args.size() == 5) {
        seed_nodes(args[1], number(args[2]), number(args[3]), args[4]);
        return 0;
    }
    if (command == "mark-dead" && args.size() == 2) {
        mark_all_dead(args[1]);
        return 0;
    }
    if (command == "register" && args.size() == 8) {
        Edge edge { "127.0.0.1", static_cast<unsigned short>(number(args[1])), args[2] };
        auto result = register_in_turn(edge, number(args[3]), number(args[4]), args[5], std::chrono::seconds(number(args[6])));
        fmt::print("{}", result.report(args[7]));
        return 0;
    }
    if (command == "once" && args.size() == 6) {
        Edge edge { "127.0.0.1", static_cast<unsigned short>(number(args[1])), "" };
        std::vector<Request> requests;
        for (auto const& node : read_nodes(args[2]))
            requests.push_back(heartbeat(node));
        auto result = each_once(edge, requests, number(args[3]), std::chrono::seconds(number(args[4])));
        fmt::print("{}", result.report(args[5]));
        return 0;
    }
    if (command == "rate" && args.size() == 9 && (args[2] == "heartbeat" || args[2] == "healthz")) {
        Edge edge { "127.0.0.1", static_cast<unsigned short>(number(args[1])), "" };
        auto nodes = read_nodes(args[3]);
        bool beats = args[2] == "heartbeat";
        if (beats && nodes.empty())
            throw std::runtime_error("no nodes to heartbeat");
        auto make = [&](std::size_t k) {
            return beats ? heartbeat(nodes[k % nodes.size()]) : Request { "GET", "/healthz", "" };
        };
        auto result = at_rate(edge, make, std::stod(args[4]), std::chrono::seconds(number(args[5])), number(args[6]),
            std::chrono::seconds(number(args[7])));
        fmt::print("{}", result.report(args[8]));
        return 0;
    }
    std::fputs("usage: see the head of bench/fleet/fleet_main.cpp\n", stderr);
    return 2;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: see the head of bench/fleet/fleet_main.cpp\n", stderr);
        return 2;
    }
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (std::exception const& error) {
        fmt::print(stderr, "vorla-fleet: {}\n", error.what());
        return 1;
    }
}
