#include "vorla/mcp/mcp_tools.hpp"

#include "vorla/agent/state_dir.hpp"

#include <vorla-core/child_process.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>
#include <vorla-core/utf8.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <system_error>
#include <variant>

namespace vorla::node {

using nlohmann::json;

namespace {

constexpr std::size_t LOG_TAIL_LINES = 60;

constexpr std::string_view DOWN_REFUSAL
    = "refused: set \"confirm\": true to bring the node/service down "
      "(this withdraws routes and, without a service, the tunnel).";

// A tool's arguments: an object of these properties and no others.
json schema(json properties, json required = json::array())
{
    return {
        { "type", "object" },
        { "properties", std::move(properties) },
        { "required", std::move(required) },
        { "additionalProperties", false },
    };
}

json tool(std::string_view name, std::string_view description, json input_schema)
{
    return { { "name", name }, { "description", description }, { "inputSchema", std::move(input_schema) } };
}

// What one tool text may hold as shown: all of a log's tail when it needs
// no escapes, far more than any command prints. A batch answers many calls
// in one line, and a byte that is no UTF-8 takes four to show, so each
// text is bounded.
constexpr std::size_t MAX_TOOL_TEXT = core::FILE_READ_BOUND;

// The text as a tool's result shows it: escaped, and when that is longer
// than MAX_TOOL_TEXT, only its end from the first whole character (or byte
// that is no UTF-8) whose escaped rest fits, after a first line saying how
// many of its bytes are left out, those left out before it was given
// (`left_out`) among them: what a command says last (its failure, a log's
// newest line) matters most.
std::string shown_bounded(std::string_view text, core::EscapeForm form, std::uintmax_t left_out = 0)
{
    auto const start = core::escaped_end_start(text, MAX_TOOL_TEXT, core::LineFeeds::Kept, form);
    std::string shown = shown_to_client(text.substr(start), form);
    if (left_out + start == 0)
        return shown;
    return fmt::format("(the first {} bytes of this text left out)\n", left_out + start) + shown;
}

json tool_result(std::string_view text, bool is_error, core::EscapeForm form = core::EscapeForm::Text,
    std::uintmax_t left_out = 0)
{
    return {
        { "content", json::array({ { { "type", "text" }, { "text", shown_bounded(text, form, left_out) } } }) },
        { "isError", is_error },
    };
}

json const* member(json const& value, char const* key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(json const& value, char const* key)
{
    auto const* found = member(value, key);
    if (!found || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

bool is_blank(std::string_view text)
{
    return core::trim_white_space(text).empty();
}

// The system's own text of a failure, without the context we put on it.
std::string system_text(core::Error const& error)
{
    return error.chain().back();
}

// ---- arguments against a tool's inputSchema

bool has_type(json const& value, std::string_view type)
{
    if (type == "integer") {
        if (value.is_number_integer())
            return true;
        if (!value.is_number_float())
            return false;
        double number = value.get<double>();
        return std::isfinite(number) && std::trunc(number) == number;
    }
    if (type == "number")
        return value.is_number();
    if (type == "string")
        return value.is_string();
    if (type == "boolean")
        return value.is_boolean();
    if (type == "object")
        return value.is_object();
    if (type == "array")
        return value.is_array();
    if (type == "null")
        return value.is_null();
    return false;
}

std::string a_type(std::string_view type)
{
    if (type == "null")
        return "null";
    bool vowel = !type.empty() && std::string_view("aeiou").find(type[0]) != std::string_view::npos;
    return fmt::format("{} {}", vowel ? "an" : "a", type);
}

std::string a_type_of(json const& value)
{
    for (auto type : { "null", "boolean", "integer", "number", "string", "array", "object" })
        if (has_type(value, type))
            return a_type(type);
    return "a value";
}

// Only quoted: the message it stands in is escaped whole, once.
std::string in_quotes(std::string_view name)
{
    return fmt::format("\"{}\"", name);
}

// `a`, `a and b`, `a, b and c` (or "or" for "and").
std::string listed(std::vector<std::string> const& items, std::string_view last)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += i + 1 == items.size() ? fmt::format(" {} ", last) : ", ";
        text += items[i];
    }
    return text;
}

// What does not fit, the first fault found. The checker knows the keywords
// the tools' schemas use: "type", "properties", "required",
// "additionalProperties" and "items"; it reads every schema given to it.
struct Misfit {
    std::string message;
    bool at_root = false; // the arguments themselves, not one of them
};

std::optional<Misfit> misfit(json const& schema, json const& value, std::string const& path);

std::string argument_name(std::string const& path)
{
    return path.empty() ? "arguments" : "argument " + in_quotes(path);
}

std::optional<Misfit> misfit_of_object(json const& schema, json const& value, std::string const& path)
{
    static json const none = json::object();
    auto found = schema.find("properties");
    json const& properties = found != schema.end() && found->is_object() ? *found : none;
    auto member_path = [&](std::string const& key) { return path.empty() ? key : path + "." + key; };

    for (auto const& [key, member] : value.items()) {
        if (auto declared = properties.find(key); declared != properties.end()) {
            if (auto fault = misfit(*declared, member, member_path(key)))
                return fault;
            continue;
        }
        auto additional = schema.find("additionalProperties");
        if (additional == schema.end() || *additional == true)
            continue;
        if (additional->is_object()) {
            if (auto fault = misfit(*additional, member, member_path(key)))
                return fault;
            continue;
        }
        std::vector<std::string> names;
        for (auto const& [name, _] : properties.items())
            names.push_back(in_quotes(name));
        std::string takes = names.empty() ? "none" : listed(names, "and");
        return Misfit { fmt::format("unknown {} (it takes {})", argument_name(member_path(key)), takes) };
    }
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
        for (auto const& name : *required) {
            if (!name.is_string() || value.contains(name.get<std::string>()))
                continue;
            std::string needed;
            if (auto declared = properties.find(name.get<std::string>()); declared != properties.end())
                if (auto type = declared->find("type"); type != declared->end() && type->is_string())
                    needed = " (" + a_type(type->get<std::string>()) + ")";
            return Misfit { fmt::format("missing {}{}", argument_name(member_path(name.get<std::string>())), needed) };
        }
    }
    return std::nullopt;
}

std::optional<Misfit> misfit(json const& schema, json const& value, std::string const& path)
{
    if (!schema.is_object())
        return std::nullopt;
    if (auto type = schema.find("type"); type != schema.end()) {
        std::vector<std::string> types;
        if (type->is_string())
            types.push_back(type->get<std::string>());
        else if (type->is_array())
            for (auto const& one : *type)
                if (one.is_string())
                    types.push_back(one.get<std::string>());
        bool fits = std::any_of(types.begin(), types.end(), [&](auto const& one) { return has_type(value, one); });
        if (!types.empty() && !fits) {
            std::vector<std::string> wanted;
            for (auto const& one : types)
                wanted.push_back(a_type(one));
            return Misfit { fmt::format("{} must be {}, not {}", argument_name(path), listed(wanted, "or"), a_type_of(value)),
                path.empty() };
        }
    }
    // Every text of a call may end up in the child's command line, where a
    // NUL would end it early: "web\u0000-x" would withdraw "web".
    if (value.is_string() && value.get_ref<std::string const&>().find('\0') != std::string::npos)
        return Misfit { fmt::format("{} holds a NUL character (U+0000), which a command line cannot carry",
                            argument_name(path)),
            path.empty() };
    if (value.is_object())
        return misfit_of_object(schema, value, path);
    if (auto items = schema.find("items"); items != schema.end() && value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto fault = misfit(*items, value[i], fmt::format("{}[{}]", path, i)))
                return fault;
    }
    return std::nullopt;
}

}

json mcp_tools_list()
{
    json file_property = {
        { "file", { { "type", "string" }, { "description", "Path to vorla.yml (default: ./vorla.yml)" } } },
    };
    json down_properties = {
        { "service", { { "type", "string" }, { "description", "Service name to withdraw; omit to tear down the whole node." } } },
        { "confirm", { { "type", "boolean" }, { "description", "Must be true to proceed." } } },
    };
    return json::array({
        tool("vorla_diagnose",
            "Run the full health + troubleshooting chain (edge, node, tunnel, DNS, TLS cert, HTTP, local backend) and "
            "return a per-check verdict with a concrete fix for each failure. CALL THIS FIRST whenever anything is wrong.",
            schema(file_property)),
        tool("vorla_status", "Show this node's services and their live status on the edge (like `vorla ps`).",
            schema(file_property)),
        tool("vorla_ls", "List every node and service the edge knows about.", schema(json::object())),
        tool("vorla_check", "Validate vorla.yml against the edge (allowed domains, conflicts) without changing anything.",
            schema(file_property)),
        tool("vorla_up",
            "Bring this node online in the background: tunnel + announce services (mutating). Requires the tool to be "
            "installed with CAP_NET_ADMIN.",
            schema(file_property)),
        tool("vorla_down",
            "Withdraw one service, or tear the whole node down (mutating, destructive). Requires confirm:true.",
            schema(down_properties, json::array({ "confirm" }))),
        tool("vorla_logs", "Tail the local agent log (~/.vorla/up.log) from a backgrounded `vorla up`.",
            schema(json::object())),
    });
}

namespace {

using CommandLine = std::vector<std::string>;

// What a tool's child keeps of the server's own command line. The options
// that have a variable travel in it, so that the token stays out of the
// argument list, which every user of the machine can read in /proc, and a
// "file" given to the tool, an option, still wins. The others become options,
// left out where they hold the value the child would take anyway.
struct Inherited {
    CommandLine arguments;
    ChildEnvironment environment;
};

Inherited inherited_from(Cli const& cli)
{
    Inherited inherited;
    inherited.environment["VORLA_FILE"] = cli.file;
    inherited.environment["VORLA_CONFIG"] = cli.config;
    if (cli.state)
        inherited.environment["VORLA_STATE"] = *cli.state;
    if (cli.token)
        inherited.environment["VORLA_ENROLLMENT_TOKEN"] = *cli.token;
    if (cli.server)
        inherited.arguments.push_back("--server=" + *cli.server);
    if (cli.interface != Cli {}.interface)
        inherited.arguments.push_back("--interface=" + cli.interface);
    if (cli.heartbeat_secs != DEFAULT_HEARTBEAT_SECS)
        inherited.arguments.push_back(fmt::format("--heartbeat-secs={}", cli.heartbeat_secs));
    return inherited;
}

// A tool call either runs a command line or is answered at once. Values of
// the call only ever stand joined to their option or after "--", so none of
// them can be read as an option of its own. `arguments` fit the tool's schema.
std::variant<CommandLine, json> choose_tool(std::string const& name, json const& arguments, CommandLine const& inherited)
{
    CommandLine file_prefix = inherited;
    if (auto file = text_member(arguments, "file"))
        file_prefix.push_back("--file=" + *file);
    auto with_prefix = [&](CommandLine const& command) {
        CommandLine line = file_prefix;
        line.insert(line.end(), command.begin(), command.end());
        return line;
    };
    auto without_file = [&](CommandLine const& command) {
        CommandLine line = inherited;
        line.insert(line.end(), command.begin(), command.end());
        return line;
    };

    if (name == "vorla_diagnose")
        return with_prefix({ "diagnose", "--json" });
    if (name == "vorla_status")
        return with_prefix({ "ps" });
    if (name == "vorla_ls")
        return without_file({ "ls" });
    if (name == "vorla_check")
        return with_prefix({ "check" });
    if (name == "vorla_up")
        return with_prefix({ "up", "-d" });
    if (name == "vorla_down") {
        if (arguments.at("confirm") != true)
            return tool_result(DOWN_REFUSAL, true);
        CommandLine command { "down" };
        if (auto service = text_member(arguments, "service"))
            command.insert(command.end(), { "--", *service });
        return without_file(command);
    }
    auto const log = tail_up_log();
    return tool_result(log.text, false, core::EscapeForm::Text, log.line_left_out);
}

// The tool of the list by that name, or nothing.
std::optional<json> listed_tool(std::string const& name)
{
    for (auto& listed : mcp_tools_list())
        if (listed.at("name") == name)
            return std::move(listed);
    return std::nullopt;
}

}

core::Task<McpOutcome> call_mcp_tool(json const& params, Cli const& cli, McpRules const& rules)
{
    auto invalid = [](std::string const& message) { return McpError { MCP_INVALID_PARAMS, message }; };
    auto const* name = member(params, "name");
    if (!name || !name->is_string())
        co_return invalid("invalid params: tools/call needs the tool's \"name\" as a string");
    std::string const tool_name = name->get<std::string>();
    auto tool = listed_tool(tool_name);
    if (!tool)
        co_return invalid("unknown tool: " + tool_name);

    json arguments = json::object();
    if (auto const* given = member(params, "arguments"))
        arguments = *given;
    // Nothing runs on arguments the tool's own schema refuses: a value of the
    // wrong type dropped would leave the destructive default.
    if (auto fault = misfit(tool->at("inputSchema"), arguments, "")) {
        std::string message = fmt::format("invalid arguments for {}: {}", tool_name, fault->message);
        // Arguments that are no object fail the call's own form, whatever the version.
        if (rules.argument_errors_are_results && !fault->at_root)
            co_return tool_result(message, true);
        co_return invalid(message);
    }

    auto inherited = inherited_from(cli);
    auto choice = choose_tool(tool_name, arguments, inherited.arguments);
    if (auto* answer = std::get_if<json>(&choice))
        co_return std::move(*answer);
    SelfRun run = co_await run_self(std::get<CommandLine>(choice), inherited.environment);
    // The report of `diagnose --json` stays JSON that parses.
    auto const form = tool_name == "vorla_diagnose" ? core::EscapeForm::Json : core::EscapeForm::Text;
    co_return tool_result(run.text, !run.success, form);
}

core::Task<SelfRun> run_self(std::vector<std::string> const& arguments, ChildEnvironment const& environment)
{
    std::string command_line = fmt::format("{}", fmt::join(arguments, " "));
    core::ChildCommand command;
    try {
        command.program = core::current_executable().string();
    } catch (core::Error const& error) {
        co_return SelfRun { false, fmt::format("cannot locate the vorla binary: {}", system_text(error)) };
    }
    command.arguments = arguments;
    command.environment = environment;
    command.inherit_secrets = true; // the tools read the enrollment token as `--token` does
    command.output = core::ChildStream::capture();
    command.error = core::ChildStream::capture();

    std::optional<core::ChildExit> exit;
    std::string failure;
    try {
        exit = co_await core::run_child(command);
    } catch (core::Error const& error) {
        failure = system_text(error);
    } catch (std::exception const& error) {
        failure = error.what();
    }
    if (!exit)
        co_return SelfRun { false, fmt::format("failed to run `vorla {}`: {}", command_line, failure) };

    std::string text = core::decode_output(exit->output);
    std::string error_text = core::decode_output(exit->error);
    if (!is_blank(error_text)) {
        if (!is_blank(text))
            text += '\n';
        text += error_text;
    }
    if (is_blank(text))
        text = fmt::format("(`vorla {}` produced no output)", command_line);
    co_return SelfRun { exit->success(), std::move(text) };
}

LogTail tail_up_log()
{
    std::filesystem::path log;
    try {
        log = state_dir() / "up.log";
    } catch (core::Error const& error) {
        return { fmt::format("cannot locate ~/.vorla: {}", error.message()) };
    }
    core::FileTail tail;
    try {
        // The server may run with more rights than whoever can write to
        // ~/.vorla: a link in place of the log would show any file's tail.
        // The log grows across runs without end, so only its end is read.
        tail = core::read_file_end(log, core::FinalLink::Refuse);
    } catch (core::FileRefused const& refusal) {
        return { refusal.what() };
    } catch (std::system_error const& failure) {
        auto const code = failure.code();
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
            return { fmt::format("no log at {} (nothing has run `vorla up -d` yet)", log.string()) };
        return { fmt::format("cannot read {}: {}", log.string(), code.message()) };
    } catch (std::exception const& failure) {
        return { fmt::format("cannot read {}: {}", log.string(), failure.what()) };
    }

    std::deque<std::string_view> lines;
    std::string_view rest = tail.text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (lines.size() > LOG_TAIL_LINES)
            lines.pop_front();
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (lines.empty())
        return { "(log is empty)" };
    // A byte that is no UTF-8 (the agent logs what the edge sent) is shown
    // escaped with the rest, not taken for a missing log.
    return { fmt::format("{}", fmt::join(lines, "\n")), tail.line_left_out };
}

}
