#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorla::edge {

// Refused tokens, logged as WARN with the request's source for the operator
// and for fail2ban: the first refusal from a source at once, then at most
// one summary line per source per minute, counting the refusals since the
// previous line. A source is an address, an IPv6 one by its /64 (as the
// server counts its peers), so that one subscriber's prefix cannot make
// every refusal a line and an entry of its own. The token itself is never
// logged.
class RefusedTokens {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto window = std::chrono::minutes(1);

    void record(std::string_view source) { record(source, Clock::now()); }
    // The same at a given time.
    void record(std::string_view source, Clock::time_point now);

private:
    struct Source {
        std::uint64_t unlogged = 0;     // refusals not yet in a line
        Clock::time_point last_line {}; // when its last line went out
    };

    // Sources whose window has passed with nothing unlogged are forgotten
    // once the table holds this many, so that a sweep of source addresses
    // cannot grow it for ever.
    static constexpr std::size_t forget_above = 4096;

    std::mutex m_mutex;
    std::map<std::string, Source, std::less<>> m_sources;
};

}
