// The agent state file as the agent reads it back.

#include "fuzz_support.hpp"

#include <vorla/agent/agent_state.hpp>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    vorla::fuzz::read_as_file(data, size, "state.json", vorla::node::AgentState::load);
    return 0;
}
