// The command-line definition and its conversion into Cli. CLI11 parses; the
// rules it has no setting for (global options after the subcommand, the
// empty-variable rule, the help subcommand, help on a bare run) are applied
// here around it.
#include "vorla/cli/cli.hpp"
#include "vorla/cli/command_table.hpp"
#include "vorla/cli/given_value.hpp"

#include <vorla-core/text.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorla::node {

namespace {

constexpr char const* ABOUT = "vorla — self-hosted ingress control plane (edge + node, one binary)";

enum class Global { File,
    Server,
    Token,
    State,
    Interface,
    Config };

struct GlobalSpec {
    Global field;
    char const* option;
    char const* value_name;
    char const* variable; // nullptr: none
    char const* fallback; // nullptr: absent
    char const* help;
};

// The options every subcommand shares; they may also follow the subcommand name.
constexpr std::array<GlobalSpec, 6> GLOBALS { {
    { Global::File, "--file", "FILE", "VORLA_FILE", "vorla.yml", "Path to vorla.yml (node name + services to expose)" },
    { Global::Server, "--server", "SERVER", nullptr, nullptr,
        "Edge control-plane URL (overrides ~/.vorla/credentials and vorla.yml)" },
    { Global::Token, "--token", "TOKEN", "VORLA_ENROLLMENT_TOKEN", nullptr,
        "Operator/enrollment token (overrides ~/.vorla/credentials)" },
    { Global::State, "--state", "STATE", "VORLA_STATE", nullptr,
        "Local state file (keypair, node token, tunnel IP). Defaults to ~/.vorla/agent.json" },
    { Global::Interface, "--interface", "INTERFACE", nullptr, "wg0", "WireGuard interface name" },
    { Global::Config, "--config", "CONFIG", "VORLA_CONFIG", "/etc/vorla/vorlad.toml",
        "Edge config file — used by the edge-role commands (`serve`, `reconcile`, …)" },
} };

// The variables that name the outside services' URLs, read where a command
// asks them: checked here with the command line's own, so that a request
// never goes to a URL cut short or shown raw.
constexpr std::array<char const*, 3> URL_VARIABLES { "VORLA_RELEASES_URL", "VORLA_CLOUDFLARE_API", "VORLA_DOH_URL" };

constexpr std::size_t COMMAND_COUNT = std::variant_size_v<CliCommand>;

// A value of every subcommand's record, filled by the parser; the chosen
// one becomes Cli's command.
template <typename Variant>
struct ValuesOf;
template <typename... Commands>
struct ValuesOf<std::variant<Commands...>> {
    using type = std::tuple<Commands...>;
};

// "+5" or "5": 1 up to the largest unsigned 64-bit value.
std::optional<std::uint64_t> parse_heartbeat_secs(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // The runtime's workers are still running; leaving without running the
    // static destructors keeps them from touching torn-down state.
    std::_Exit(status);
}

[[noreturn]] void usage_error(std::string const& message, std::string const& usage)
{
    // The parser's own messages quote the words they refuse as given.
    std::fputs(fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", core::escape_control(message), usage)
                   .c_str(),
        stderr);
    finish(2);
}

// CLI11 reads "--file=" as "--file" waiting for the next argument; here it
// stands for the empty value, so it is passed on as "--file" and "". The
// result is in reverse order, as CLI11 takes it.
std::vector<std::string> split_empty_values(int argc, char** argv)
{
    std::vector<std::string> arguments;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        options_end = options_end || argument == "--";
        if (!options_end && argument.starts_with("--") && argument.size() > 3
            && argument.find('=') == argument.size() - 1) {
            arguments.emplace_back(argument.substr(0, argument.size() - 1));
            arguments.emplace_back();
            continue;
        }
        arguments.emplace_back(argument);
    }
    return { arguments.rbegin(), arguments.rend() };
}

class Definition {
public:
    explicit Definition(std::string name)
        : m_app(ABOUT, std::move(name))
        , m_formatter(std::make_shared<CLI::Formatter>())
    {
        m_app.formatter(m_formatter);
        read_variables();
        augment_args();
    }

    // Parses the process arguments; help, version and usage errors end the process.
    Cli parse(int argc, char** argv)
    {
        for (int i = 1; i < argc; ++i) {
            if (!core::is_valid_utf8(argv[i]))
                usage_error(fmt::format("invalid UTF-8 was detected in argument {}", i), usage());
        }
        if (argc <= 1 && !any_variable_set()) {
            std::fputs(root_help().c_str(), stderr);
            finish(2);
        }
        try {
            m_app.parse(split_empty_values(argc, argv));
        } catch (CLI::CallForHelp const&) {
            std::fputs(m_app.help().c_str(), stdout);
            finish(0);
        } catch (CLI::CallForVersion const& version) {
            std::fputs(fmt::format("{}\n", version.what()).c_str(), stdout);
            finish(0);
        } catch (CLI::RequiredError const& error) {
            // A word that names no subcommand is left over when the missing
            // subcommand is noticed; name the word instead.
            auto remaining = m_app.remaining();
            if (!remaining.empty() && !remaining.front().starts_with('-') && !subcommand_parsed())
                usage_error(fmt::format("unrecognized subcommand '{}'", remaining.front()), usage());
            usage_error(error.what(), usage());
        } catch (CLI::ParseError const& error) {
            usage_error(error.what(), usage());
        }
        if (m_help->parsed())
            print_help_of(m_help_topic);
        return convert();
    }

private:
    void read_variables()
    {
        for (auto const& global : GLOBALS) {
            if (global.variable == nullptr)
                continue;
            // Set but empty still counts: the field then holds the empty text.
            if (char const* value = std::getenv(global.variable))
                m_variables[global.field] = value;
        }
    }

    bool any_variable_set() const { return !m_variables.empty(); }

    // The seven global options, the subcommands with their arguments, then the root settings.
    void augment_args()
    {
        for (auto const& global : GLOBALS) {
            auto* option = add_global(m_app, global);
            if (global.variable != nullptr)
                option->envname(global.variable);
            m_before[global.field] = option;
        }
        m_app.add_option("--heartbeat-secs", m_heartbeat_secs, "Heartbeat interval in seconds")
            ->type_name("HEARTBEAT_SECS")
            ->default_str(std::to_string(DEFAULT_HEARTBEAT_SECS))
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    if (parse_heartbeat_secs(value))
                        return {};
                    return fmt::format("invalid value '{}': a whole number of seconds from 1 to {} is required", value,
                        std::numeric_limits<std::uint64_t>::max());
                },
                "", ""));

        for_each_command([&](auto index, auto const& row) {
            auto* sub = m_app.add_subcommand(std::string(row.name), std::string(row.about));
            m_subcommands[index] = sub;
            m_names[index] = row.name;
            for (auto const& global : GLOBALS)
                m_after[index][global.field] = add_global(*sub, global);
            for (auto const& argument : row.arguments)
                add_argument(*sub, argument, std::get<index>(m_values));
        });

        m_help = m_app.add_subcommand("help", "Print this message or the help of the given subcommand");
        m_help->add_option("COMMAND", m_help_topic, "The subcommand whose help to print")->type_name("");

        m_app.require_subcommand(1);
        m_app.set_version_flag("-V,--version", fmt::format("vorla {}", VERSION), "Print version");
        m_app.description(ABOUT);
    }

    static CLI::Option* add_global(CLI::App& app, GlobalSpec const& global)
    {
        auto* option = app.add_option(global.option, global.help)->type_name(global.value_name);
        if (global.fallback != nullptr)
            option->default_str(global.fallback);
        return option;
    }

    static void add_flag(CLI::App& app, std::string names, bool& target, std::string help)
    {
        // CLI11 lets a flag repeat; here a repeat is a usage error like any other.
        app.add_flag(std::move(names), target, std::move(help))->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }

    template <typename Command>
    static void add_argument(CLI::App& app, CommandArgument<Command> const& argument, Command& values)
    {
        std::string const names(argument.names);
        std::string const help(argument.help);
        std::visit(
            [&](auto field) {
                auto& target = values.*field;
                if constexpr (std::is_same_v<std::remove_reference_t<decltype(target)>, bool>) {
                    add_flag(app, names, target, help);
                } else {
                    auto* option = app.add_option(names, target, help)->type_name(value_name(names));
                    if (!argument.shown_default.empty())
                        option->default_str(std::string(argument.shown_default));
                    if (argument.required)
                        option->required();
                }
            },
            argument.field);
    }

    // An option's value name is its name in capitals ("--from": "FROM"); a
    // positional's name is its value name already, so it shows none beside it.
    static std::string value_name(std::string_view names)
    {
        if (!names.starts_with('-'))
            return {};
        std::string name;
        for (char c : names.substr(names.find_first_not_of('-')))
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }

    // The root's own help, even when a subcommand has been selected.
    std::string root_help() const { return m_formatter->make_help(&m_app, m_app.get_name(), CLI::AppFormatMode::Normal); }

    bool subcommand_parsed() const
    {
        for (auto const* sub : m_subcommands) {
            if (sub->parsed())
                return true;
        }
        return m_help->parsed();
    }

    std::string usage() const
    {
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            if (m_subcommands[i]->parsed())
                return m_formatter->make_usage(m_subcommands[i], fmt::format("{} {}", m_app.get_name(), m_names[i]));
        }
        return m_formatter->make_usage(&m_app, m_app.get_name());
    }

    [[noreturn]] void print_help_of(std::optional<std::string> const& topic) const
    {
        if (!topic) {
            std::fputs(root_help().c_str(), stdout);
            finish(0);
        }
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            if (m_names[i] == *topic) {
                std::fputs(m_subcommands[i]->help(m_app.get_name()).c_str(), stdout);
                finish(0);
            }
        }
        if (*topic == "help") {
            std::fputs(m_help->help(m_app.get_name()).c_str(), stdout);
            finish(0);
        }
        usage_error(fmt::format("unrecognized subcommand '{}'", *topic),
            m_formatter->make_usage(m_help, m_app.get_name() + " help"));
    }

    // A global option given after the subcommand wins over one given before
    // it, which wins over its variable, which wins over the built-in default.
    std::optional<std::string> global_value(std::size_t subcommand, GlobalSpec const& global) const
    {
        auto const variable = m_variables.find(global.field);
        for (CLI::Option const* option : { m_after[subcommand].at(global.field), m_before.at(global.field) }) {
            if (option->count() == 0)
                continue;
            auto value = option->as<std::string>();
            // The parser fills the option before the subcommand from its
            // variable too.
            bool const from_variable = option == m_before.at(global.field) && variable != m_variables.end()
                && variable->second == value;
            return checked(global, from_variable ? global.variable : global.option, std::move(value));
        }
        if (variable != m_variables.end())
            return checked(global, global.variable, variable->second);
        if (global.fallback != nullptr)
            return std::string(global.fallback);
        return std::nullopt;
    }

    // A value with a control character in it is no mistyped value to pass
    // over, to cut short or to show raw: it is refused, by where it came
    // from. The values used trimmed are checked as they will be used, the
    // others whole; only ASCII blanks are trimmed, never another space.
    std::string checked(GlobalSpec const& global, char const* source, std::string value) const
    {
        bool const trimmed
            = global.field == Global::State || global.field == Global::Token || global.field == Global::Server;
        auto const shown = global.field == Global::Token ? Shown::Nothing : Shown::Value;
        if (auto fault = control_character_fault(source, trimmed ? trim_blanks(value) : value, shown))
            conversion_error(*fault);
        return value;
    }

    // The subcommand's own arguments reach requests (the service to
    // withdraw), paths and the terminal as the global options do.
    void check_arguments(std::size_t chosen) const
    {
        for_each_command([&](auto index, auto const& row) {
            if (index != chosen)
                return;
            for (auto const& argument : row.arguments) {
                std::visit(
                    [&](auto field) {
                        auto const& value = std::get<index>(m_values).*field;
                        using Value = std::remove_cvref_t<decltype(value)>;
                        std::optional<std::string_view> text;
                        if constexpr (std::is_same_v<Value, std::string>)
                            text = value;
                        else if constexpr (std::is_same_v<Value, std::optional<std::string>>)
                            text = value ? std::optional<std::string_view>(*value) : std::nullopt;
                        if (!text)
                            return;
                        // "-d,--detach" is named by its long form.
                        std::string_view name = argument.names;
                        name.remove_prefix(name.rfind(',') + 1);
                        if (auto fault = control_character_fault(name, *text, Shown::Value))
                            conversion_error(*fault);
                    },
                    argument.field);
            }
        });
    }

    [[noreturn]] void conversion_error(std::string const& message) const
    {
        usage_error(message, m_formatter->make_usage(&m_app, m_app.get_name()));
    }

    std::string required(std::optional<std::string> value, std::string_view field) const
    {
        if (!value)
            conversion_error(fmt::format("the following required argument was not provided: {}", field));
        return std::move(*value);
    }

    Cli convert() const
    {
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            if (m_subcommands[i]->parsed())
                chosen = i;
        }
        if (!chosen)
            conversion_error("a subcommand is required but one was not provided");
        check_arguments(*chosen);
        for (char const* variable : URL_VARIABLES) {
            char const* value = std::getenv(variable);
            if (!value || !core::is_valid_utf8(value))
                continue;
            if (auto fault = control_character_fault(variable, trim_blanks(value), Shown::Value))
                conversion_error(*fault);
        }

        auto value = [&](Global field) {
            for (auto const& global : GLOBALS) {
                if (global.field == field)
                    return global_value(*chosen, global);
            }
            std::abort();
        };
        Cli cli {
            .file = required(value(Global::File), "file"),
            .server = value(Global::Server),
            .token = value(Global::Token),
            .state = value(Global::State),
            .interface = required(value(Global::Interface), "interface"),
            .config = required(value(Global::Config), "config"),
            .heartbeat_secs = m_heartbeat_secs ? *parse_heartbeat_secs(*m_heartbeat_secs) : DEFAULT_HEARTBEAT_SECS,
            .command = command_of(*chosen),
        };
        return cli;
    }

    // The record of the chosen subcommand, as the parser filled it.
    CliCommand command_of(std::size_t chosen) const
    {
        std::optional<CliCommand> command;
        for_each_command([&](auto index, auto const&) {
            if (index == chosen)
                command.emplace(std::in_place_index<index>, std::get<index>(m_values));
        });
        return std::move(*command);
    }

    CLI::App m_app;
    std::shared_ptr<CLI::Formatter> m_formatter;
    std::map<Global, std::string> m_variables;
    std::map<Global, CLI::Option*> m_before;
    std::array<CLI::App*, COMMAND_COUNT> m_subcommands {};
    std::array<std::string_view, COMMAND_COUNT> m_names {};
    std::array<std::map<Global, CLI::Option*>, COMMAND_COUNT> m_after;
    CLI::App* m_help = nullptr;

    std::optional<std::string> m_heartbeat_secs;
    ValuesOf<CliCommand>::type m_values;
    std::optional<std::string> m_help_topic;
};

// The name shown in usage lines: the last part of the program's path.
std::string program_name(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0')
        return "vorla";
    std::string_view path = argv[0];
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}

Cli cli_from_arg_matches(int argc, char** argv)
{
    Definition definition(program_name(argc, argv));
    return definition.parse(argc, argv);
}

}
