#include "vorla/cli/commands.hpp"
#include "vorla/mcp/mcp_server.hpp"
#include "vorla/mcp/mcp_docs.hpp"
#include "vorla/mcp/mcp_tools.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/json_reader.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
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
// Far beyond any message of this protocol: a tool call is a few hundred bytes.
constexpr std::size_t MAX_LINE = 4 * 1024 * 1024;

// A client may hand us non-blocking descriptors; then the blocking thread
// waits for them instead of taking EAGAIN for a failure.
void wait_until_ready(int fd, short events)
{
    pollfd watch { fd, events, 0 };
    while (::poll(&watch, 1, -1) < 0)
        if (errno != EINTR)
            throw core::Error::from_io(errno);
}

// One line of standard input, or the mark of one that was not taken.
struct InputLine {
    enum class Refused { No,
        TooLong,
        NoMemory };
    std::string text;
    Refused refused = Refused::No;
};

// Whether the bound is passed: it holds for a line's bytes without its line
// feed and a carriage return just before it. A line still arriving may yet
// have its carriage return's line feed to come, whatever the reads it comes
// in; a last line without a line feed keeps its carriage return.
enum class LineEnd { LineFeed,
    MayFollow,
    None };
bool past_bound(std::string_view bytes, LineEnd end)
{
    if (end != LineEnd::None && bytes.ends_with('\r'))
        bytes.remove_suffix(1);
    return bytes.size() > MAX_LINE;
}

// Lines of standard input. A line longer than MAX_LINE is not kept: its
// bytes are dropped as they arrive, up to its line feed, as are those of a
// line that there is no memory to hold. The reads block, so they run on the
// blocking pool; the descriptor stays in blocking mode, which matters
// because the tools' children inherit it.
class LineReader {
public:
    // The next line without its line feed (and a carriage return before
    // it), or nothing at end of input.
    core::Task<std::optional<InputLine>> next_line()
    {
        for (;;) {
            auto end = m_buffer.find('\n', m_scanned);
            if (end != std::string::npos) {
                m_scanned = 0;
                auto refused = std::exchange(m_refused, InputLine::Refused::No);
                if (refused == InputLine::Refused::No
                    && past_bound(std::string_view(m_buffer).substr(0, end), LineEnd::LineFeed))
                    refused = InputLine::Refused::TooLong;
                if (refused == InputLine::Refused::No)
                    co_return InputLine { take_line(end) };
                m_buffer.erase(0, end + 1);
                co_return InputLine { {}, refused };
            }
            bool const more = !m_at_end;
            if (m_refused == InputLine::Refused::No
                && past_bound(m_buffer, more ? LineEnd::MayFollow : LineEnd::None))
                m_refused = InputLine::Refused::TooLong;
            if (m_refused != InputLine::Refused::No)
                release();
            m_scanned = m_buffer.size();
            if (!more) {
                m_scanned = 0;
                if (m_refused != InputLine::Refused::No)
                    co_return InputLine { {}, std::exchange(m_refused, InputLine::Refused::No) };
                if (m_buffer.empty())
                    co_return std::nullopt;
                co_return InputLine { std::exchange(m_buffer, {}) };
            }
            co_await fill();
        }
    }

private:
    // The line that ends at `end`, moved out rather than copied: it may be
    // megabytes, and what follows it is at most one read.
    std::string take_line(std::size_t end)
    {
        std::string line = std::move(m_buffer);
        m_buffer = line.substr(end + 1);
        line.resize(end);
        if (line.ends_with('\r'))
            line.pop_back();
        return line;
    }

    void release() { std::string().swap(m_buffer); }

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
        try {
            m_buffer += chunk;
        } catch (std::bad_alloc const&) {
            // The line is dropped as a longer one is, and answered all the
            // same; the lines after it in this read are kept.
            release();
            m_scanned = 0;
            m_refused = InputLine::Refused::NoMemory;
            if (auto const end = chunk.find('\n'); end != std::string::npos)
                m_buffer.assign(chunk, end);
        }
    }

    std::string m_buffer;
    std::size_t m_scanned = 0; // bytes of m_buffer known to hold no line feed
    // Inside a line that is not kept, and why.
    InputLine::Refused m_refused = InputLine::Refused::No;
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

// What the server keeps from one message to the next: the rules of the
// version agreed at initialize (before one, the newest's).
struct Session {
    McpRules rules = mcp_rules(MCP_PROTOCOL_VERSIONS.front());
};

constexpr std::array<std::string_view, 6> METHODS { "ping", "initialize", "tools/list", "tools/call", "resources/list",
    "resources/read" };

// `given` is the message's params, or null when it has none.
core::Task<McpOutcome> dispatch(std::string const& method, json const* given, Session& session, Cli const& cli)
{
    if (std::find(METHODS.begin(), METHODS.end(), method) == METHODS.end())
        co_return McpError { MCP_METHOD_NOT_FOUND, "method not found: " + method };
    // Every method here takes its params by name.
    if (given && !given->is_object())
        co_return McpError { MCP_INVALID_PARAMS, "invalid params: params must be an object" };
    // Not copied: a message may be megabytes of structure.
    static json const no_params = json::object();
    json const& params = given ? *given : no_params;

    if (method == "ping")
        co_return json::object();
    if (method == "initialize") {
        json result = mcp_initialize(params);
        session.rules = mcp_rules(result.at("protocolVersion").get<std::string>());
        co_return result;
    }
    if (method == "tools/list")
        co_return json { { "tools", mcp_tools_list() } };
    if (method == "tools/call")
        co_return co_await call_mcp_tool(params, cli, session.rules);
    if (method == "resources/list")
        co_return json { { "resources", mcp_resources_list() } };
    co_return mcp_resources_read(params);
}

// Appends the value, compact, to bytes: written in place, as a tool's
// result may be megabytes.
void append_compact(std::string& bytes, json const& value)
{
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(bytes), ' ', json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}

// The reply, its members in key order. `id` is JSON text, put in as is.
std::string reply_to(std::string_view id, McpOutcome outcome)
{
    std::string bytes;
    bytes.reserve(128);
    if (auto* result = std::get_if<json>(&outcome)) {
        bytes += R"({"id":)";
        bytes += id;
        bytes += R"(,"jsonrpc":"2.0","result":)";
        append_compact(bytes, *result);
        bytes += '}';
    } else {
        auto& error = std::get<McpError>(outcome);
        bytes += R"({"error":)";
        // Errors echo what the client sent: the method, the URI, an argument's name.
        append_compact(bytes, { { "code", error.code }, { "message", shown_to_client(error.message) } });
        bytes += R"(,"id":)";
        bytes += id;
        bytes += R"(,"jsonrpc":"2.0"})";
    }
    return bytes;
}

std::string invalid_request(std::string_view id, std::string_view why)
{
    return reply_to(id, McpError { MCP_INVALID_REQUEST, fmt::format("invalid request: {}", why) });
}

// More than any client batches; past it a batch is refused whole, unread,
// as its answers would cost hundreds of times the line.
constexpr std::size_t MAX_BATCH = 1000;

// What a batch's answers gather before they are written.
constexpr std::size_t BATCH_WRITE = 64 * 1024;

// What of a message is known from reading it: its "id" as written, so that
// a number goes back as its own text (read into a double,
// 123456789012345678901234567890 would come back rounded), and the first of
// its values that the server cannot take, if any.
struct MessageMarks {
    std::string_view id; // empty where there is none
    std::string member;  // the member being read
    std::optional<std::string> untakable;
    bool untakable_in_params = false;
    bool too_many_values = false; // some were not taken, past MAX_VALUES
};

// Far more values than any message of this protocol holds (a tool call
// has a few, an initialize a few dozen), and few enough that the tree read
// from a line of 4 MiB stays a small multiple of it: each value costs at
// most a map's node and an empty container, about 160 bytes, and its text.
// A line of `{}` alone would otherwise cost thirty times its size.
constexpr std::size_t MAX_VALUES = 100000;

// The values a line may still add to what is read of it, and the message
// being read, which is refused when one of its values is not taken.
struct ValueBudget {
    std::size_t left = MAX_VALUES;
    MessageMarks* message = nullptr;
};

// Takes the value apart from its leaves up. The tree's own destructor first
// moves each container's members into a vector of their number, which
// fails where memory has run out, and a destructor that throws ends the
// process; a member taken off the end of its container allocates nothing.
// The reader bounds the depth, and with it the recursion.
void dismantle(json& value) noexcept
{
    if (value.is_array()) {
        auto& elements = value.get_ref<json::array_t&>();
        while (!elements.empty()) {
            dismantle(elements.back());
            elements.pop_back();
        }
    } else if (value.is_object()) {
        auto& members = value.get_ref<json::object_t&>();
        while (!members.empty()) {
            auto const last = std::prev(members.end());
            dismantle(last->second);
            members.erase(last);
        }
    }
}

// A line as read: its value, and the marks of its message or of each
// message of a batch.
struct ReadLine {
    ReadLine() = default;
    ReadLine(ReadLine const&) = delete;
    ReadLine& operator=(ReadLine const&) = delete;
    ~ReadLine() { dismantle(value); }

    json value;
    // A deque, so that a frame may hold on to one while more are added.
    std::deque<MessageMarks> messages;
    bool too_large_a_batch = false;
    ValueBudget budget;
};

// Hands every event on to the frame it wraps.
class ForwardingFrame : public core::JsonFrame {
public:
    explicit ForwardingFrame(std::unique_ptr<core::JsonFrame> inner)
        : m_inner(std::move(inner))
    {
    }

    void scalar(core::JsonScalar const& value) override { m_inner->scalar(value); }
    void begin_object() override { m_inner->begin_object(); }
    std::unique_ptr<core::JsonFrame> key(std::string const& name) override { return m_inner->key(name); }
    void end_object() override { m_inner->end_object(); }
    void begin_array() override { m_inner->begin_array(); }
    std::unique_ptr<core::JsonFrame> element() override { return m_inner->element(); }
    void end_array() override { m_inner->end_array(); }

protected:
    std::string expected() const override { return "any value"; }

private:
    std::unique_ptr<core::JsonFrame> m_inner;
};

// Reads a value as the frame it wraps does, noting its text.
class WrittenFrame final : public ForwardingFrame {
public:
    WrittenFrame(std::unique_ptr<core::JsonFrame> inner, std::string_view& written)
        : ForwardingFrame(std::move(inner))
        , m_written(written)
    {
    }

    void scalar(core::JsonScalar const& value) override
    {
        m_written = value.written;
        ForwardingFrame::scalar(value);
    }
    void begin_object() override
    {
        m_written = {};
        ForwardingFrame::begin_object();
    }
    void begin_array() override
    {
        m_written = {};
        ForwardingFrame::begin_array();
    }

private:
    std::string_view& m_written;
};

// Reads a value as the frame it wraps does while the budget lasts; past it,
// each further member or element is skipped, and the message marked.
class BudgetedFrame final : public ForwardingFrame {
public:
    BudgetedFrame(std::unique_ptr<core::JsonFrame> inner, ValueBudget& budget)
        : ForwardingFrame(std::move(inner))
        , m_budget(budget)
    {
    }

    std::unique_ptr<core::JsonFrame> key(std::string const& name) override
    {
        if (!take())
            return refused();
        return key_whatever_the_budget(name);
    }
    std::unique_ptr<core::JsonFrame> element() override
    {
        if (!take())
            return refused();
        return std::make_unique<BudgetedFrame>(ForwardingFrame::element(), m_budget);
    }

    // The frame of a member read however many values came before (the
    // members that say what a message is and whom to answer); what it holds
    // still counts.
    std::unique_ptr<core::JsonFrame> key_whatever_the_budget(std::string const& name)
    {
        return std::make_unique<BudgetedFrame>(ForwardingFrame::key(name), m_budget);
    }

private:
    bool take()
    {
        if (m_budget.left == 0)
            return false;
        --m_budget.left;
        return true;
    }

    std::unique_ptr<core::JsonFrame> refused()
    {
        if (m_budget.message)
            m_budget.message->too_many_values = true;
        return core::json_skip_frame();
    }

    ValueBudget& m_budget;
};

// Reads one message, any value, noting the text of its "id" (the last one
// when the key repeats, as the value read keeps the last).
class MessageFrame final : public ForwardingFrame {
public:
    MessageFrame(json& target, MessageMarks& marks, ValueBudget& budget)
        : MessageFrame(new BudgetedFrame(core::json_any_frame(target), budget), marks)
    {
        budget.message = &marks;
    }

    std::unique_ptr<core::JsonFrame> key(std::string const& name) override
    {
        m_marks.member = name;
        bool const envelope = name == "id" || name == "jsonrpc" || name == "method" || name == "result" || name == "error";
        auto frame = envelope ? m_budgeted.key_whatever_the_budget(name) : ForwardingFrame::key(name);
        if (name == "id")
            return std::make_unique<WrittenFrame>(std::move(frame), m_marks.id);
        return frame;
    }

private:
    // Owns `budgeted`, and keeps it at hand for the members read whatever the budget.
    MessageFrame(BudgetedFrame* budgeted, MessageMarks& marks)
        : ForwardingFrame(std::unique_ptr<core::JsonFrame>(budgeted))
        , m_budgeted(*budgeted)
        , m_marks(marks)
    {
    }

    BudgetedFrame& m_budgeted;
    MessageMarks& m_marks;
};

enum class Batches { Read,
    Refuse };

// Reads a line: one message, or a batch whose elements are messages.
class LineFrame final : public core::JsonFrame {
public:
    LineFrame(ReadLine& line, Batches batches)
        : m_line(line)
        , m_batches(batches)
    {
    }

    void scalar(core::JsonScalar const& value) override { message().scalar(value); }
    void begin_object() override { message().begin_object(); }
    std::unique_ptr<core::JsonFrame> key(std::string const& name) override { return m_message->key(name); }
    void end_object() override { m_message->end_object(); }
    void begin_array() override { m_line.value = json::array(); }
    std::unique_ptr<core::JsonFrame> element() override
    {
        // A batch refused whole is only checked as JSON: building a million
        // messages to answer one error would cost seconds.
        if (m_batches == Batches::Refuse || m_line.too_large_a_batch)
            return core::json_skip_frame();
        if (m_line.value.size() == MAX_BATCH) {
            m_line.too_large_a_batch = true;
            m_line.value = json::array();
            m_line.messages.clear();
            return core::json_skip_frame();
        }
        m_line.value.push_back(nullptr);
        return std::make_unique<MessageFrame>(m_line.value.back(), m_line.messages.emplace_back(), m_line.budget);
    }

protected:
    std::string expected() const override { return "any value"; }

private:
    MessageFrame& message()
    {
        if (!m_message)
            m_message.emplace(m_line.value, m_line.messages.emplace_back(), m_line.budget);
        return *m_message;
    }

    ReadLine& m_line;
    Batches m_batches;
    std::optional<MessageFrame> m_message;
};

// The id as the request wrote it, or nothing when it is no id: MCP takes a
// string or an integer, never null.
std::optional<std::string> id_text(json const& id, std::string_view written)
{
    if (!id.is_string() && !(id.is_number() && is_integer_text(written)))
        return std::nullopt;
    return std::string(written);
}

// What the reader could not take, for the refusal of what holds it.
std::string untakable_text(core::JsonUntakable const& untakable)
{
    if (untakable.kind == core::JsonUntakable::Kind::LoneSurrogate)
        return fmt::format("a text with a lone surrogate ({})", untakable.written);
    constexpr std::size_t shown = 32;
    if (untakable.written.size() <= shown)
        return fmt::format("a number beyond the range of a double ({})", untakable.written);
    return fmt::format("a number beyond the range of a double ({}…)", untakable.written.substr(0, shown));
}

void report(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A line that cannot be read is answered all the same, with the id nobody
// could read, so that the client is not left waiting for a reply.
std::string parse_error(std::string const& fault)
{
    report(fmt::format("vorla mcp: ignoring malformed JSON: {}\n", shown_to_client(fault)));
    return reply_to("null", McpError { MCP_PARSE_ERROR, "parse error: " + fault });
}

// What an allocation that fails is answered with: the line, or what its
// method made, took more memory than the server has.
McpError out_of_memory()
{
    return McpError { MCP_INTERNAL_ERROR, "internal error: not enough memory for this message" };
}

// The id as written, when a reply can carry it; "null" otherwise.
std::string reply_id_of(std::string_view written)
{
    bool const text_id = written.starts_with('"');
    bool const number_id = !written.empty() && (written.front() == '-' || (written.front() >= '0' && written.front() <= '9'));
    if (!text_id && !(number_id && is_integer_text(written)))
        return "null";
    return std::string(written);
}

// The id of a message as written, read with nothing of it kept, where the
// message itself could not be read for want of memory; "null" when it has
// none that a reply could carry, or is a batch.
std::string written_id_of(std::string_view text)
{
    class IdFrame final : public core::JsonFrame {
    public:
        explicit IdFrame(std::string_view& id)
            : m_id(id)
        {
        }
        void begin_object() override { }
        std::unique_ptr<core::JsonFrame> key(std::string const& name) override
        {
            if (name == "id")
                return std::make_unique<WrittenFrame>(core::json_skip_frame(), m_id);
            return core::json_skip_frame();
        }
        void end_object() override { }
        void begin_array() override { }
        void end_array() override { }
        void scalar(core::JsonScalar const&) override { }

    protected:
        std::string expected() const override { return "any value"; }

    private:
        std::string_view& m_id;
    };
    std::string_view id;
    try {
        IdFrame root(id);
        core::read_json(text, root, [](core::JsonUntakable const&) {});
    } catch (std::exception const&) {
        return "null";
    }
    return reply_id_of(id);
}

enum class InBatch { No,
    Yes };

// The reply to one message, empty when it gets none: notifications and
// responses get none.
core::Task<std::string> answer_message(json const& message, MessageMarks const& marks, InBatch in_batch,
    Session& session, Cli const& cli)
{
    if (!message.is_object())
        co_return invalid_request("null", "a message is a JSON object");
    auto const method = message.find("method");
    // A response to a request of ours (we send none) needs no reply.
    if (method == message.end() && (message.contains("result") || message.contains("error")))
        co_return std::string();

    std::optional<std::string> id;
    if (auto const given = message.find("id"); given != message.end()) {
        id = id_text(*given, marks.id);
        if (!id)
            co_return invalid_request("null", "the id must be a string or an integer");
    }
    std::string_view const reply_id = id ? std::string_view(*id) : "null";
    if (auto const version = message.find("jsonrpc"); version == message.end() || *version != "2.0")
        co_return invalid_request(reply_id, R"("jsonrpc" must be "2.0")");
    if (method == message.end() || !method->is_string())
        co_return invalid_request(reply_id, R"("method" must be a string)");
    if (!id)
        co_return std::string(); // a notification
    // Good JSON, so a message: its answer carries its id, and the client can
    // match it to the call.
    if (marks.too_many_values)
        co_return invalid_request(reply_id, fmt::format("a message holds at most {} values", MAX_VALUES));
    if (marks.untakable) {
        if (marks.untakable_in_params)
            co_return reply_to(reply_id,
                McpError { MCP_INVALID_PARAMS, fmt::format("invalid params: {}, which the server cannot take", *marks.untakable) });
        co_return invalid_request(reply_id, fmt::format("{}, which the server cannot take", *marks.untakable));
    }
    if (in_batch == InBatch::Yes && *method == "initialize")
        co_return invalid_request(reply_id, "initialize cannot be part of a batch");

    auto const params = message.find("params");
    std::string reply;
    try {
        McpOutcome outcome
            = co_await dispatch(method->get<std::string>(), params == message.end() ? nullptr : &*params, session, cli);
        reply = reply_to(reply_id, std::move(outcome));
    } catch (std::bad_alloc const&) {
        // What the method made is gone with its frame: the error fits.
        reply = reply_to(reply_id, out_of_memory());
    }
    co_return reply;
}

// Writes the reply to one line, one line of its own, if it gets one.
core::Task<> answer_line(InputLine const& line, Session& session, Cli const& cli)
{
    auto const reply_with = [](std::string reply) -> core::Task<> {
        if (!reply.empty())
            co_await write_all(std::move(reply += '\n'));
    };
    if (line.refused == InputLine::Refused::TooLong) {
        report(fmt::format("vorla mcp: ignoring a line longer than {} bytes\n", MAX_LINE));
        co_return co_await reply_with(invalid_request("null", fmt::format("a message is at most {} bytes", MAX_LINE)));
    }
    if (line.refused == InputLine::Refused::NoMemory) {
        report("vorla mcp: ignoring a line there is not enough memory to hold\n");
        co_return co_await reply_with(reply_to("null", out_of_memory()));
    }
    if (!core::is_valid_utf8(line.text))
        co_return co_await reply_with(parse_error(make_error_code(core::TextFileErrc::InvalidUtf8).message()));
    auto text = core::trim_white_space(line.text);
    if (text.empty())
        co_return;

    // The core's reader: linear in the line, and bounded in depth, which
    // matters because the value's later serialisation recurses once per level.
    ReadLine read;
    auto const note_untakable = [&read](core::JsonUntakable const& untakable) {
        if (read.messages.empty())
            return; // a value that is no message, or a batch left unread
        auto& marks = read.messages.back();
        if (!marks.untakable) {
            marks.untakable = untakable_text(untakable);
            marks.untakable_in_params = marks.member == "params";
        }
    };
    std::optional<std::string> fault;
    std::optional<std::string> no_memory_for; // the id of the message, as a reply carries it
    try {
        LineFrame root(read, session.rules.batches ? Batches::Read : Batches::Refuse);
        core::read_json(text, root, note_untakable);
    } catch (core::JsonError const& error) {
        fault = error.message();
    } catch (std::bad_alloc const&) {
        // The id read already, or else read again with nothing kept, once
        // what was built is given back.
        bool const one_message = !read.value.is_array() && read.messages.size() == 1 && !read.messages.front().id.empty();
        no_memory_for = one_message ? reply_id_of(read.messages.front().id) : std::string();
        dismantle(read.value);
    }
    if (fault)
        co_return co_await reply_with(parse_error(*fault));
    if (no_memory_for) {
        if (no_memory_for->empty())
            *no_memory_for = written_id_of(text);
        co_return co_await reply_with(reply_to(*no_memory_for, out_of_memory()));
    }
    json const& message = read.value;
    if (!message.is_array())
        co_return co_await reply_with(co_await answer_message(message, read.messages.front(), InBatch::No, session, cli));

    if (!session.rules.batches)
        co_return co_await reply_with(
            invalid_request("null", fmt::format("batches are not supported in protocol version {}", session.rules.version)));
    if (read.too_large_a_batch)
        co_return co_await reply_with(invalid_request("null", fmt::format("a batch holds at most {} messages", MAX_BATCH)));
    if (message.empty())
        co_return co_await reply_with(invalid_request("null", "a batch holds at least one message"));
    // The answers go out as they are made, so that the batch costs one
    // answer's memory, however many it holds; still one line. Small ones are
    // gathered first: a write each would cost a batch of pings ten times the
    // time. A batch of notifications alone gets no line at all.
    std::string pending;
    bool opened = false;
    for (std::size_t i = 0; i < message.size(); ++i) {
        auto reply = co_await answer_message(message[i], read.messages[i], InBatch::Yes, session, cli);
        if (reply.empty())
            continue;
        pending += std::exchange(opened, true) ? ',' : '[';
        if (pending.size() + reply.size() > BATCH_WRITE) {
            co_await write_all(std::exchange(pending, std::string()));
            co_await write_all(std::move(reply));
        } else {
            pending += reply;
        }
    }
    if (opened)
        co_await write_all(std::move(pending += "]\n"));
}

}

std::string shown_to_client(std::string_view text, core::EscapeForm form)
{
    return core::escape_control(text, core::LineFeeds::Kept, form);
}

bool is_integer_text(std::string_view number)
{
    if (number.starts_with('-'))
        number.remove_prefix(1);
    auto const exponent_at = number.find_first_of("eE");
    auto const mantissa = number.substr(0, exponent_at);
    auto const point = mantissa.find('.');
    auto const whole = mantissa.substr(0, point);
    auto decimals = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    while (decimals.ends_with('0'))
        decimals.remove_suffix(1);
    // How far the exponent must move the point to the right: past the
    // decimals, or less the zeros that end the digits. Either is at most the
    // line's length, so this cannot overflow; the exponent is only compared.
    auto needed = static_cast<std::int64_t>(decimals.size());
    if (decimals.empty()) {
        auto const last = whole.find_last_not_of('0');
        if (last == std::string_view::npos)
            return true; // zero, whatever the exponent
        needed = -static_cast<std::int64_t>(whole.size() - 1 - last);
    }
    if (exponent_at == std::string_view::npos)
        return needed <= 0;
    auto written = number.substr(exponent_at + 1);
    if (written.starts_with('+'))
        written.remove_prefix(1);
    std::int64_t exponent = 0;
    auto const [end, fault] = std::from_chars(written.data(), written.data() + written.size(), exponent);
    // An exponent past 64 bits moves the point further than any line has digits.
    if (fault == std::errc::result_out_of_range)
        return !written.starts_with('-');
    if (fault != std::errc {} || end != written.data() + written.size())
        return false;
    return exponent >= needed;
}

McpRules mcp_rules(std::string_view version)
{
    if (version == "2025-03-26")
        return { MCP_PROTOCOL_VERSIONS[2], true, false };
    if (version == "2025-06-18")
        return { MCP_PROTOCOL_VERSIONS[1], false, false };
    if (version == "2024-11-05")
        return { MCP_PROTOCOL_VERSIONS[3], false, false };
    return { MCP_PROTOCOL_VERSIONS[0], false, true };
}

core::Task<> run_mcp_server(Cli const& cli)
{
    // A client that closes its end must show up as a failed write, ending the
    // server with an error report, not as a signal killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    LineReader input;
    Session session;
    for (;;) {
        std::optional<InputLine> line = co_await input.next_line();
        if (!line)
            break;
        co_await answer_line(*line, session, cli);
    }
}

}
