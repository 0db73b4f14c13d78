/*
 * Throttles refused-token warnings per source: under the mutex each source counts refusals not yet
 * logged, and once a window has passed since its last line one warning carries that count; logging
 * runs after the lock is released.
 */
#include "vorlad/api/refused_tokens.hpp"

#include <vorla-core/log.hpp>

#include <optional>

namespace vorla::edge {

void RefusedTokens::record(std::string_view source, Clock::time_point now)
{
    std::optional<std::uint64_t> count;
    std::chrono::seconds since {};
    {
        std::scoped_lock lock(m_mutex);
        auto found = m_sources.find(source);
        if (found == m_sources.end()) {
            if (m_sources.size() >= forget_above)
                std::erase_if(m_sources, [&](auto const& entry) {
                    return entry.second.unlogged == 0 && now - entry.second.last_line >= window;
                });
            // Starting last_line one window back makes a new source's first refusal log at once,
            // as a single refused token.
            found = m_sources.emplace(std::string(source), Source { 0, now - window }).first;
        }
        auto& entry = found->second;
        ++entry.unlogged;
        if (now - entry.last_line >= window) {
            count = entry.unlogged;
            since = std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_line);
            entry.unlogged = 0;
            entry.last_line = now;
        }
    }
    if (!count)
        return;
    auto& log = core::logger("vorlad::api");
    if (*count == 1)
        log.warn("refused token from {}", source);
    else
        log.warn("refused {} tokens from {} in the last {} s", *count, source, since.count());
}

}
