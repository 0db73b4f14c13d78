#pragma once

// The subcommands, one row each: name, about text, arguments and handler.
// The command-line definition and the dispatch are both built from these
// rows, in the order of CliCommand.

#include "vorla/cli/cli.hpp"

#include <vorla-core/runtime.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace vorla::node {

// One argument of a subcommand and the field of Command it fills. A name
// that starts with "-" is an option ("--from") or, for a bool field, a flag
// ("-d,--detach"); any other name is a positional and its value name.
template <typename Command>
struct CommandArgument {
    std::string_view names;
    std::string_view help;
    std::variant<bool Command::*, std::optional<std::string> Command::*, std::string Command::*> field;
    bool required = false;
    std::string_view shown_default = {}; // the default help shows; the field's own default applies
};

template <typename Command>
struct CommandRow {
    std::string_view name;
    std::string_view about;
    std::vector<CommandArgument<Command>> arguments;
    // Runs the command; the dispatch adds no context to its error.
    core::Task<> (*run)(Cli const& cli, Command const& command);
};

namespace command_detail {
template <typename Variant>
struct RowsOf;
template <typename... Commands>
struct RowsOf<std::variant<Commands...>> {
    using type = std::tuple<CommandRow<Commands>...>;
};
}

// A row per alternative of CliCommand, in its order.
using CommandTable = command_detail::RowsOf<CliCommand>::type;

CommandTable const& command_table();

// Calls visit(std::integral_constant<std::size_t, I>, row) for each row in order.
template <typename Visit>
void for_each_command(Visit&& visit)
{
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (visit(std::integral_constant<std::size_t, I> {}, std::get<I>(command_table())), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<CommandTable>> {});
}

}
