#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

// The hand-over of a background agent to the `up -d` that started it: one
// end of a socket pair is inherited by the agent, its number in
// VORLA_READY_FD, and the agent says on it once that it is up, or the report
// of the error it ends with; closing it without a word means it died.
namespace vorla::node {

// The variable that names the inherited descriptor.
inline constexpr char const* READY_FD_VARIABLE = "VORLA_READY_FD";

// The starter's side.
class ReadinessChannel {
public:
    ReadinessChannel();
    ~ReadinessChannel();
    ReadinessChannel(ReadinessChannel const&) = delete;
    ReadinessChannel& operator=(ReadinessChannel const&) = delete;

    // A duplicate of the agent's end without close-on-exec, for the one
    // child to inherit; closed by close_agent_end().
    int agent_end_for_child();
    // Once the child is started: only the agent holds its end now.
    void close_agent_end();

    struct Outcome {
        bool ready = false;
        // The agent's error report when it failed; empty when it ended
        // without one (killed) or when the limit passed first.
        std::string report;
        bool timed_out = false;
    };
    // Blocks until the agent's word, its end, or the limit.
    Outcome wait(std::chrono::seconds limit);

private:
    int m_ours = -1;
    int m_agent = -1;
    int m_inherited = -1;
};

// The agent's side, taken from the environment once at its start; does
// nothing when the agent was not started by `up -d`.
class ReadinessNotice {
public:
    // The descriptor of VORLA_READY_FD when it names a socket; it is made
    // close-on-exec, so the tunnel's daemon does not hold it.
    static ReadinessNotice from_environment();
    ~ReadinessNotice();
    ReadinessNotice(ReadinessNotice&& other) noexcept;
    ReadinessNotice& operator=(ReadinessNotice&&) = delete;
    ReadinessNotice(ReadinessNotice const&) = delete;

    // Each says the one word; whichever comes first, also from another
    // thread (a signal's handler), is the one said.
    void ready();
    void failed(std::string const& report);

private:
    explicit ReadinessNotice(int fd)
        : m_fd(fd)
    {
    }
    void say(std::string const& message);
    std::atomic<int> m_fd = -1;
};

}
