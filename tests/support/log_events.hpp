/*
 * Captures what one named logger writes while the object lives. The constructor attaches its own
 * ostream sink to that logger, the destructor detaches the same sink again, and lines splits
 * everything captured so far into one string per newline-terminated record.
 */
#pragma once

// The events of one log target while the object lives, as "level message"
// lines, for tests of what the program logs.

#include <vorla-core/log.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vorla::test {

class LogEvents {
public:
    explicit LogEvents(std::string target)
        : m_target(std::move(target))
        , m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream))
    {
        // %l is the level name and %v the message, so an info record "ready" is captured as the
        // line "info ready".
        m_sink->set_pattern("%l %v");
        core::logger(m_target).sinks().push_back(m_sink);
    }
    ~LogEvents()
    {
        auto& sinks = core::logger(m_target).sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), m_sink));
    }
    // Copying is deleted because each object owns exactly one sink registration, which its
    // destructor removes.
    LogEvents(LogEvents const&) = delete;
    LogEvents& operator=(LogEvents const&) = delete;

    std::vector<std::string> lines() const
    {
        std::vector<std::string> lines;
        std::istringstream stream(m_stream.str());
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string m_target;
    std::ostringstream m_stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

}
