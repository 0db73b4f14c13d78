// The agent state file as the agent reads it back.

#include "fuzz_support.hpp"

#include <vorla/agent/agent_state.hpp>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static auto const path = vorla::fuzz::work_dir() / "state.json";
    vorla::fuzz::write_bytes(path, data, size);
    try {
        vorla::node::AgentState::load(path);
    } catch (vorla::core::Error const&) {
    }
    return 0;
}
