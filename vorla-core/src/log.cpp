/*
 * Sets up spdlog loggers, one per target, that all write to standard error through one sink with a
 * UTC timestamp, a padded level, the target and an escaped message. init_logging reads the
 * VORLA_LOG filter into directives and installs a new sink on the registry, which also updates
 * every logger made before it. logger(target) returns the logger for that target, creating it on
 * first use; its level comes from the most specific matching directive. A mutex guards the sink,
 * the directives and the map of loggers.
 */
#include "vorla-core/log.hpp"

#include "vorla-core/text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorla::core {

namespace {

// The level in five characters, right-aligned as the event lines show it.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& message, std::tm const&, spdlog::memory_buf_t& out) override
    {
        std::string_view text = level_text(message.level);
        out.append(text.data(), text.data() + text.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }

private:
    static std::string_view level_text(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        // Critical shares the ERROR text; off and n_levels fall through to five blanks, so the
        // column width never changes.
        case spdlog::level::err:
        case spdlog::level::critical: return "ERROR";
        case spdlog::level::off:
        case spdlog::level::n_levels: break;
        }
        return "     ";
    }
};

// The message with every character of the table escaped, line feeds too: a
// log line is one line, and what an edge or a file put in a message can
// neither move the terminal nor forge a line of its own.
class MessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& message, std::tm const&, spdlog::memory_buf_t& out) override
    {
        std::string_view const text(message.payload.data(), message.payload.size());
        // Most messages need no escaping and are copied as they are; only text with a control
        // character or ill-formed UTF-8 goes through escape_control.
        if (!has_control_character(text) && is_valid_utf8(text)) {
            out.append(text.data(), text.data() + text.size());
            return;
        }
        auto const shown = escape_control(text);
        out.append(shown.data(), shown.data() + shown.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

struct Directive {
    std::string target; // empty: every target
    spdlog::level::level_enum level;
};

// Only ASCII letters are folded, so "WARN" maps to warn, while "warning" or "critical" gives
// nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text)
{
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> levels[] = {
        { "trace", spdlog::level::trace },
        { "debug", spdlog::level::debug },
        { "info", spdlog::level::info },
        { "warn", spdlog::level::warn },
        { "error", spdlog::level::err },
        { "off", spdlog::level::off },
    };
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (auto const& [name, level] : levels) {
        if (lower == name)
            return level;
    }
    return std::nullopt;
}

// "info,vorlad::api=debug": a bare level for every target, target=level for
// one target and those below it. Anything else makes the whole filter bad.
std::optional<std::vector<Directive>> parse_filter(std::string_view text)
{
    std::vector<Directive> directives;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view {} : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item.empty())
            continue;
        // The split is at the first '=', so "a=b=c" tries "b=c" as a level and the filter fails;
        // "a=" and "=debug" fail too.
        auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(item))
                directives.push_back({ {}, *level });
            else if (item.find_first_of(" \t[]{}\"") == std::string_view::npos)
                directives.push_back({ std::string(item), spdlog::level::trace });
            else
                return std::nullopt;
            continue;
        }
        auto level = parse_level(item.substr(equals + 1));
        if (!level || equals == 0)
            return std::nullopt;
        directives.push_back({ std::string(item.substr(0, equals)), *level });
    }
    return directives;
}

// Matches whole path segments: "vorlad::api" covers "vorlad::api::x" but not "vorlad::apix". An
// empty directive covers only an empty target, so level_of tests emptiness separately.
bool covers(std::string_view directive, std::string_view target)
{
    return target == directive
        || (target.size() > directive.size() && target.starts_with(directive)
            && target.substr(directive.size()).starts_with("::"));
}

// Colours go to a terminal only, never into a file or a pipe that another
// program reads (a tool's captured output, a log), and never when NO_COLOR
// is set to anything at all.
bool colours_wanted()
{
    char const* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color)
        return false;
    return ::isatty(STDERR_FILENO) == 1;
}

// The map's transparent comparator lets find take a string_view without building a string.
class Registry {
public:
    void install(bool colours, std::vector<Directive> directives)
    {
        std::lock_guard lock(m_mutex);
        // Existing loggers are repointed to the new sink and given their new level; the map holds
        // shared pointers, so references handed out by get stay valid.
        m_sink = make_sink(colours);
        m_directives = std::move(directives);
        for (auto& [target, logger] : m_loggers) {
            logger->sinks() = { m_sink };
            logger->set_level(level_of(target));
        }
    }

    spdlog::logger& get(std::string_view target)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_loggers.find(target);
        if (found != m_loggers.end())
            return *found->second;
        // A logger asked for before init_logging makes a sink from the environment; with no
        // directives yet it logs at info.
        if (!m_sink)
            m_sink = make_sink(colours_wanted());
        auto logger = std::make_shared<spdlog::logger>(std::string(target), m_sink);
        logger->set_level(level_of(target));
        // Every message is flushed as soon as it is written.
        logger->flush_on(spdlog::level::trace);
        return *m_loggers.emplace(std::string(target), std::move(logger)).first->second;
    }

private:
    static spdlog::sink_ptr make_sink(bool colours)
    {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
            colours ? spdlog::color_mode::always : spdlog::color_mode::never);
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
        formatter->add_flag<LevelFlag>('*');
        formatter->add_flag<MessageFlag>('~');
        // %^ and %$ mark the coloured range, so only the level is coloured; %* and %~ are the two
        // flags added above.
        formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %~");
        sink->set_formatter(std::move(formatter));
        return sink;
    }

    // The most specific directive wins; without one, "info".
    spdlog::level::level_enum level_of(std::string_view target) const
    {
        // With ">=", a later directive of equal length wins, so "info,debug" gives debug. For
        // "debug,vorlad::api=trace", the target "vorlad::api::x" matches lengths 0 and 11 and gets
        // trace, while any other target gets debug.
        auto level = spdlog::level::info;
        std::size_t best = 0;
        bool found = false;
        for (auto const& directive : m_directives) {
            if (!covers(directive.target, target) && !directive.target.empty())
                continue;
            if (!found || directive.target.size() >= best) {
                level = directive.level;
                best = directive.target.size();
                found = true;
            }
        }
        return level;
    }

    std::mutex m_mutex;
    spdlog::sink_ptr m_sink;
    std::vector<Directive> m_directives;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> m_loggers;
};

Registry& registry()
{
    // The registry is never destroyed, so loggers stay usable while static objects are destroyed
    // at exit.
    static auto* instance = new Registry;
    return *instance;
}

}

void init_logging()
{
    std::vector<Directive> directives;
    // An unset, non-UTF-8 or unparseable VORLA_LOG leaves no directives, so every target logs at
    // info; the sink is still replaced.
    if (char const* filter = std::getenv("VORLA_LOG"); filter && is_valid_utf8(filter)) {
        if (auto parsed = parse_filter(filter))
            directives = std::move(*parsed);
    }
    registry().install(colours_wanted(), std::move(directives));
}

spdlog::logger& logger(std::string_view target)
{
    return registry().get(target);
}

}
