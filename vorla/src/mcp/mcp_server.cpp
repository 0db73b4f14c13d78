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

core::Task<McpOutcome> dispatch(std::string const& method, json const& params)
{
    if (method == "ping")
        co_return json::object();
    if (method == "initialize")
        co_return mcp_initialize(params);
    if (method == "tools/list")
        co_return json { { "tools", mcp_tools_list() } };
    if (method == "tools/call")
        co_return co_await call_mcp_tool(params);
    if (method == "resources/list")
        co_return json { { "resources", mcp_resources_list() } };
    if (method == "resources/read")
        co_return mcp_resources_read(params);
    co_return McpError { MCP_METHOD_NOT_FOUND, "method not found: " + method };
}

json reply_to(json const& id, McpOutcome outcome)
{
    json reply = { { "jsonrpc", "2.0" }, { "id", id } };
    if (auto* result = std::get_if<json>(&outcome))
        reply["result"] = std::move(*result);
    else {
        auto& error = std::get<McpError>(outcome);
        reply["error"] = { { "code", error.code }, { "message", std::move(error.message) } };
    }
    return reply;
}

// nlohmann puts "[json.exception.parse_error.101] " before its description.
std::string parse_fault(json::parse_error const& error)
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

}

core::Task<> run_mcp_server()
{
    // A client that closes its end must show up as a failed write, ending the
    // server with an error report, not as a signal killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    LineReader input;
    for (;;) {
        std::optional<std::string> line = co_await input.next_line();
        if (!line)
            break;
        if (!core::is_valid_utf8(*line))
            throw core::Error::from_io(make_error_code(core::TextFileErrc::InvalidUtf8));
        auto text = core::trim_white_space(*line);
        if (text.empty())
            continue;

        json message;
        try {
            message = parse_message(text);
        } catch (json::parse_error const& error) {
            report_malformed(parse_fault(error));
            continue;
        } catch (TooDeep const&) {
            report_malformed(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
            continue;
        }
        if (!message.is_object() || !message.contains("id"))
            continue;

        json const& id = message.at("id");
        std::string method;
        if (auto found = message.find("method"); found != message.end() && found->is_string())
            method = found->get<std::string>();
        json params = json::object();
        if (auto found = message.find("params"); found != message.end())
            params = *found;

        McpOutcome outcome = co_await dispatch(method, params);
        json reply = reply_to(id, std::move(outcome));
        std::string bytes;
        bytes.reserve(128);
        bytes += reply.dump(-1, ' ', false, json::error_handler_t::replace);
        bytes += '\n';
        co_await write_all(std::move(bytes));
    }
}

}
