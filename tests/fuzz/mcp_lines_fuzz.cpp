// The MCP server fed the input as its standard input, one message per line.
// tools/call is left out, alone or in a batch: it runs this executable as a
// child process.

#include "fuzz_support.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/json_reader.hpp>
#include <vorla-core/runtime.hpp>
#include <vorla-core/text.hpp>
#include <vorla/cli/commands.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_tool_call(nlohmann::json const& message)
{
    if (!message.is_object())
        return false;
    auto method = message.find("method");
    return method != message.end() && method->is_string() && method->get<std::string>() == "tools/call";
}

bool calls_a_tool(std::string_view input)
{
    while (!input.empty()) {
        auto end = input.find('\n');
        auto line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        // Trimmed and read as the server reads, or a tool call behind white
        // space, or in a form one reader takes and another refuses, would run.
        nlohmann::json message;
        try {
            message = vorla::core::read_json_value(vorla::core::trim_white_space(line));
        } catch (std::exception const&) {
            continue;
        }
        if (is_tool_call(message))
            return true;
        if (message.is_array())
            for (auto const& element : message)
                if (is_tool_call(element))
                    return true;
    }
    return false;
}

vorla::core::Runtime& runtime()
{
    static vorla::core::Runtime instance;
    return instance;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The replies are not looked at; the fuzzer reports on standard error.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const input = vorla::fuzz::as_text(data, size);
    if (calls_a_tool(input))
        return -1;
    static auto const path = vorla::fuzz::work_dir() / "stdin";
    vorla::fuzz::write_bytes(path, data, size);
    int in = ::open(path.c_str(), O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::close(in);
    try {
        runtime().block_on([] { return vorla::node::run_mcp_server(vorla::node::Cli {}); });
    } catch (vorla::core::Error const&) {
        // A failed read or write ends the server with an error.
    }
    return 0;
}
