#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorla::edge {

// Refused tokens, logged as WARN with the peer's address for the operator
// and for fail2ban: the first refusal from an address at once, then at most
// one summary line per address per minute, counting the refusals since the
// previous line. The token itself is never logged.
class RefusedTokens {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto window = std::chrono::minutes(1);

    void record(std::string_view peer) { record(peer, Clock::now()); }
    // The same at a given time.
    void record(std::string_view peer, Clock::time_point now);

private:
    struct Peer {
        std::uint64_t unlogged = 0;     // refusals not yet in a line
        Clock::time_point last_line {}; // when its last line went out
    };

    // Peers whose window has passed with nothing unlogged are forgotten
    // once the table holds this many, so that a sweep of source addresses
    // cannot grow it for ever.
    static constexpr std::size_t forget_above = 4096;

    std::mutex m_mutex;
    std::map<std::string, Peer, std::less<>> m_peers;
};

}
