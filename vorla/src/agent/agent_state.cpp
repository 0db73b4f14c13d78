#include "vorla/agent/agent_state.hpp"

#include "vorla/agent/optional_text_file.hpp"

#include <vorla-core/json_reader.hpp>
#include <vorla-core/secret_file.hpp>

#include <fmt/format.h>

namespace vorla::node {

namespace {

core::JsonStruct<AgentState> const& agent_state_schema()
{
    using namespace core;
    using S = JsonStruct<AgentState>;
    static S const schema("AgentState", JsonUnknownKeys::Skip,
        { S::required("private_key", &AgentState::private_key, json_text()),
            S::required("public_key", &AgentState::public_key, json_text()),
            S::may_be_missing("node_id", &AgentState::node_id, json_optional(json_text())),
            S::may_be_missing("token", &AgentState::token, json_optional(json_text())),
            S::may_be_missing("tunnel_ip", &AgentState::tunnel_ip, json_optional(json_text())),
            S::may_be_missing("prefix", &AgentState::prefix, json_optional(json_u8())),
            S::may_be_missing("server_url", &AgentState::server_url, json_optional(json_text())),
            S::may_be_missing("server_peer", &AgentState::server_peer,
                json_optional(json_record(api::server_peer_schema()))) });
    return schema;
}

}

AgentState AgentState::load(std::filesystem::path const& path)
{
    auto const text = read_text_file_if_present(path);
    if (!text)
        return {};
    try {
        return core::read_json(*text, agent_state_schema());
    } catch (core::JsonError const& error) {
        throw core::Error(error.message()).context(fmt::format("parse {}", path.string()));
    }
}

void AgentState::save(std::filesystem::path const& path) const
{
    if (path.has_parent_path()) {
        std::error_code ignored; // a directory that cannot be made fails the write below
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    core::replace_secret_file(path, core::write_json(*this, agent_state_schema(), core::JsonLayout::Pretty));
}

}
