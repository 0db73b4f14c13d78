#include "vorla/cli/commands.hpp"
#include "vorla/mcp/mcp_server.hpp"
#include "vorla/mcp/mcp_docs.hpp"
#include "vorla/mcp/mcp_tools.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <poll.h>
#include <unistd.h>

// The MCP server: JSON-RPC 2.0, one message per line on standard input, one
// reply per line on standard output. Standard output carries nothing else.
namespace vorla::node {

using nlohmann::json;

namespace {

constexpr std::size_t READ_SIZE = 8192;
constexpr int MAX_DEPTH = 128;

// A client may hand us non-blocking descriptors; then the blocking thread
// waits for them instead of taking EAGAIN for a failure.
void wait_until_ready(int fd, short events)
{
    pollfd watch { fd, events, 0 };
    while (::poll(&watch, 1, -1) < 0)
        if (errno != EINTR)
            throw core::Error::from_io(errno);
}

// Lines of standard input, each taken whole however long. The reads block,
// so they run on the blocking pool; the descriptor stays in blocking mode,
// which matters because the tools' children inherit it.
class LineReader {
public:
    // The next line without its line feed (and a carriage return before
    // it), or nothing at end of input.
    core::Task<std::optional<std::string>> next_line()
    {
        for (;;) {
            auto end = m_buffer.find('\n', m_scanned);
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                m_scanned = 0;
                if (line.ends_with('\r'))
                    line.pop_back();
                co_return line;
            }
            m_scanned = m_buffer.size();
            if (m_at_end) {
                if (m_buffer.empty())
                    co_return std::nullopt;
                m_scanned = 0;
                co_return std::exchange(m_buffer, {});
            }
            co_await fill();
        }
    }

private:
    core::Task<> fill()
    {
        auto chunk = co_await core::spawn_blocking([] {
            std::string bytes(READ_SIZE, '\0');
            for (;;) {
                auto count = ::read(STDIN_FILENO, bytes.data(), bytes.size());
                if (count >= 0) {
                    bytes.resize(static_cast<std::size_t>(count));
                    return bytes;
                }
                if (errno == EAGAIN)
                    wait_until_ready(STDIN_FILENO, POLLIN);
                else if (errno != EINTR)
                    throw core::Error::from_io(errno);
            }
        });
        if (chunk.empty())
            m_at_end = true;
        m_buffer += chunk;
    }

    std::string m_buffer;
    std::size_t m_scanned = 0; // bytes of m_buffer known to hold no line feed
    bool m_at_end = false;
};

// Writes every byte to standard output; a write that takes none is an error.
core::Task<> write_all(std::string bytes)
{
    // Named rather than built inside the co_await: g++ 12 destroys the
    // captures of such a closure twice.
    auto job = [rest = std::string_view(bytes)]() mutable {
        while (!rest.empty()) {
            auto count = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (count < 0) {
                if (errno == EAGAIN)
                    wait_until_ready(STDOUT_FILENO, POLLOUT);
                else if (errno != EINTR)
                    throw core::Error::from_io(errno);
                continue;
            }
            if (count == 0)
                throw core::Error("failed to write whole buffer");
            rest.remove_prefix(static_cast<std::size_t>(count));
        }
        return 0;
    };
    co_await core::spawn_blocking(std::move(job));
}

core::Task<McpOutcome> dispatch(std::string const& method, json const& params, Cli const& cli)
{
    if (method == "ping")
        co_return json::object();
    if (method == "initialize")
        co_return mcp_initialize(params);
    if (method == "tools/list")
        co_return json { { "tools", mcp_tools_list() } };
    if (method == "tools/call")
        co_return co_await call_mcp_tool(params, cli);
    if (method == "resources/list")
        co_return json { { "resources", mcp_resources_list() } };
    if (method == "resources/read")
        co_return mcp_resources_read(params);
    co_return McpError { MCP_METHOD_NOT_FOUND, "method not found: " + method };
}

std::string compact(json const& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The reply line, its members in key order. `id` is JSON text, put in as is.
std::string reply_to(std::string_view id, McpOutcome outcome)
{
    std::string bytes;
    bytes.reserve(128);
    if (auto* result = std::get_if<json>(&outcome)) {
        bytes += R"({"id":)";
        bytes += id;
        bytes += R"(,"jsonrpc":"2.0","result":)";
        bytes += compact(*result);
        bytes += '}';
    } else {
        auto& error = std::get<McpError>(outcome);
        bytes += R"({"error":)";
        bytes += compact({ { "code", error.code }, { "message", std::move(error.message) } });
        bytes += R"(,"id":)";
        bytes += id;
        bytes += R"(,"jsonrpc":"2.0"})";
    }
    bytes += '\n';
    return bytes;
}

// The text of the value of the message's top-level "id", the last one when
// the key repeats (the parser keeps the last too). `text` has been parsed as
// one object, so it is well-formed JSON.
std::string_view raw_id(std::string_view text)
{
    std::size_t at = text.find('{') + 1;
    auto skip_blanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    };
    auto skip_string = [&] {
        for (++at; text[at] != '"'; ++at) {
            if (text[at] == '\\')
                ++at;
        }
        ++at;
    };
    auto skip_value = [&] {
        if (text[at] == '"')
            return skip_string();
        if (text[at] != '{' && text[at] != '[') {
            while (at < text.size() && std::string_view(",} \t\n\r").find(text[at]) == std::string_view::npos)
                ++at;
            return;
        }
        std::size_t depth = 0;
        do {
            if (text[at] == '"') {
                skip_string();
                continue;
            }
            if (text[at] == '{' || text[at] == '[')
                ++depth;
            else if (text[at] == '}' || text[at] == ']')
                --depth;
            ++at;
        } while (depth > 0);
    };
    std::string_view id;
    for (;;) {
        skip_blanks();
        if (text[at] == '}')
            return id;
        auto key_start = at;
        skip_string();
        auto key = text.substr(key_start, at - key_start);
        skip_blanks();
        ++at; // the colon
        skip_blanks();
        auto value_start = at;
        skip_value();
        if (json::parse(key) == "id")
            id = text.substr(value_start, at - value_start);
        skip_blanks();
        if (text[at] == ',')
            ++at;
    }
}

// The id as the request wrote it. A number goes back as its own text: read
// into a double, 123456789012345678901234567890 would come back rounded.
std::string id_text(json const& id, std::string_view message_text)
{
    if (id.is_number())
        return std::string(raw_id(message_text));
    return compact(id);
}

// nlohmann puts "[json.exception.parse_error.101] " before its description.
std::string parse_fault(json::exception const& error)
{
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        auto end = text.find("] ");
        if (end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Deeply nested input is refused while parsing: the value's later
// serialisation recurses once per level and would exhaust the stack.
struct TooDeep { };

json parse_message(std::string_view text)
{
    return json::parse(text, [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= MAX_DEPTH)
            throw TooDeep {};
        return true;
    });
}

void report_malformed(std::string const& fault)
{
    std::string line = fmt::format("vorla mcp: ignoring malformed JSON: {}\n", fault);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A line that cannot be read is answered all the same, with the id nobody
// could read, so that the client is not left waiting for a reply.
McpError parse_error(std::string const& fault)
{
    report_malformed(fault);
    return McpError { MCP_PARSE_ERROR, "parse error: " + fault };
}

struct Request {
    std::string id; // as JSON text
    std::string method;
    json params;
};

// A line as a request to run, or the reply it gets without running anything
// (empty when it gets none).
std::variant<Request, std::string> read_request(std::string const& line)
{
    if (!core::is_valid_utf8(line))
        return reply_to("null", parse_error(make_error_code(core::TextFileErrc::InvalidUtf8).message()));
    auto text = core::trim_white_space(line);
    if (text.empty())
        return std::string();

    json message;
    try {
        message = parse_message(text);
    } catch (json::exception const& error) {
        // Not only syntax: a number past the range of a double is refused too.
        return reply_to("null", parse_error(parse_fault(error)));
    } catch (TooDeep const&) {
        return reply_to("null", parse_error(fmt::format("nesting deeper than {} levels", MAX_DEPTH)));
    }
    // The protocol version we announce has no batches: an array is not a
    // request, and its elements are not run.
    if (message.is_array())
        return reply_to("null", McpError { MCP_INVALID_REQUEST, "invalid request: batches are not supported" });
    if (!message.is_object() || !message.contains("id"))
        return std::string();

    Request request { id_text(message.at("id"), text), {}, json::object() };
    if (auto found = message.find("method"); found != message.end() && found->is_string())
        request.method = found->get<std::string>();
    if (auto found = message.find("params"); found != message.end())
        request.params = *found;
    return request;
}

}

core::Task<> run_mcp_server(Cli const& cli)
{
    // A client that closes its end must show up as a failed write, ending the
    // server with an error report, not as a signal killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    LineReader input;
    for (;;) {
        std::optional<std::string> line = co_await input.next_line();
        if (!line)
            break;
        auto request = read_request(*line);
        std::string bytes;
        if (auto* answer = std::get_if<std::string>(&request)) {
            bytes = std::move(*answer);
        } else {
            auto& call = std::get<Request>(request);
            McpOutcome outcome = co_await dispatch(call.method, call.params, cli);
            bytes = reply_to(call.id, std::move(outcome));
        }
        if (!bytes.empty())
            co_await write_all(std::move(bytes));
    }
}

}
