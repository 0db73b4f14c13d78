/*
 * Loads and saves the agent's state as pretty JSON through a schema that skips unknown keys, and
 * answers which hub public key the state holds for an edge URL. known_hubs merges the registration
 * on file (server_url with server_peer's key) ahead of hub_keys and trims trailing slashes from
 * every URL; each lookup reads that merged list. A key is trusted for a URL only when no other
 * known URL carries the same key. keep_hub_key rewrites hub_keys with the new pair first, dropping
 * repeats and capping pairs per URL at HUB_KEYS_PER_URL. save refuses text larger than load reads
 * back.
 */
#include "vorla/agent/agent_state.hpp"

#include "vorla/agent/state_dir.hpp"

#include "vorla/agent/api_client.hpp"
#include "vorla/agent/optional_text_file.hpp"

#include <vorla-core/file.hpp>
#include <vorla-core/json_reader.hpp>
#include <vorla-core/secret_file.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace vorla::node {

namespace {

core::JsonStruct<KnownHub> const& known_hub_schema()
{
    using namespace core;
    using S = JsonStruct<KnownHub>;
    // Built once on first use; keys the schema does not name are passed over rather than failing
    // the read.
    static S const schema("KnownHub", JsonUnknownKeys::Skip,
        { S::required("server_url", &KnownHub::server_url, json_text()),
            S::required("public_key", &KnownHub::public_key, json_text()) });
    return schema;
}

core::JsonStruct<AgentState> const& agent_state_schema()
{
    using namespace core;
    using S = JsonStruct<AgentState>;
    // Only the two keys are required, so a file lacking either fails to load, while a file holding
    // only them still loads with the rest unset.
    static S const schema("AgentState", JsonUnknownKeys::Skip,
        { S::required("private_key", &AgentState::private_key, json_text()),
            S::required("public_key", &AgentState::public_key, json_text()),
            S::may_be_missing("node_id", &AgentState::node_id, json_optional(json_text())),
            S::may_be_missing("token", &AgentState::token, json_optional(json_text())),
            S::may_be_missing("tunnel_ip", &AgentState::tunnel_ip, json_optional(json_text())),
            S::may_be_missing("prefix", &AgentState::prefix, json_optional(json_u8())),
            S::may_be_missing("server_url", &AgentState::server_url, json_optional(json_text())),
            S::may_be_missing("server_peer", &AgentState::server_peer,
                json_optional(json_record(api::server_peer_schema()))),
            S::may_be_missing("hub_keys", &AgentState::hub_keys, json_list(json_record(known_hub_schema()))) });
    return schema;
}

// The edges whose hub keys the state holds: the registration on file first
// (an older executable saves it without hub_keys), then hub_keys.
std::vector<KnownHub> known_hubs(AgentState const& state)
{
    std::vector<KnownHub> known;
    // The registration counts only when both its URL and its peer are on file.
    if (state.server_url && state.server_peer)
        known.push_back({ *state.server_url, state.server_peer->public_key });
    known.insert(known.end(), state.hub_keys.begin(), state.hub_keys.end());
    for (auto& hub : known)
        hub.server_url = edge_base_url(std::move(hub.server_url));
    return known;
}

}

// Returns the first known URL, other than edge_url, filed under hub_key: with key K known for a
// and b, asking with a gives b, and a key known only for a gives nullopt.
std::optional<std::string> AgentState::other_url_of_hub_key(std::string_view hub_key, std::string_view edge_url) const
{
    auto const url = edge_base_url(std::string(edge_url));
    for (auto const& known : known_hubs(*this))
        if (known.public_key == hub_key && known.server_url != url)
            return known.server_url;
    return std::nullopt;
}

std::optional<std::string> AgentState::hub_key_of(std::string_view edge_url) const
{
    auto const url = edge_base_url(std::string(edge_url));
    auto const known = known_hubs(*this);
    auto const found = std::ranges::find(known, url, &KnownHub::server_url);
    // find takes the first entry for the URL, the registration before hub_keys; a key also filed
    // under another URL is ambiguous and yields no key.
    if (found == known.end() || other_url_of_hub_key(found->public_key, url))
        return std::nullopt;
    return found->public_key;
}

bool AgentState::keeps_hub_key_for(std::string_view hub_key, std::string_view edge_url) const
{
    auto const url = edge_base_url(std::string(edge_url));
    auto const known = known_hubs(*this);
    // The exact pair must be known, and the key must not also belong to another URL.
    return std::ranges::find(known, KnownHub { url, std::string(hub_key) }) != known.end()
        && !other_url_of_hub_key(hub_key, url);
}

void AgentState::keep_hub_key(std::string_view edge_url, std::string hub_key)
{
    auto const url = edge_base_url(std::string(edge_url));
    // The new pair leads, so it is the one hub_key_of finds among hub_keys for this URL.
    std::vector<KnownHub> kept { { url, std::move(hub_key) } };
    std::set<std::pair<std::string, std::string>> seen { { kept.front().server_url, kept.front().public_key } };
    // Counts pairs kept for this URL, the new one included.
    std::size_t of_url = 1;
    for (auto& known : known_hubs(*this)) {
        if (!seen.emplace(known.server_url, known.public_key).second)
            continue;
        // Example with a cap of 2: known (url,A), (url,B), keeping C gives C then A, and B is
        // dropped; pairs for other URLs are all kept, and the registration's pair is copied into
        // hub_keys too.
        if (known.server_url == url && of_url++ >= HUB_KEYS_PER_URL)
            continue;
        kept.push_back(std::move(known));
    }
    hub_keys = std::move(kept);
}

AgentState AgentState::load(std::filesystem::path const& path)
{
    // The folder is checked but not made before reading.
    check_state_folder(path.parent_path(), MakeFolder::No);
    auto const text = read_text_file_if_present(path);
    // With no text read, the state starts out default.
    if (!text)
        return {};
    try {
        return core::read_json(*text, agent_state_schema());
    } catch (core::JsonError const& error) {
        // The JSON fault is rethrown as a core::Error naming the file.
        throw core::Error(error.message()).context(fmt::format("parse {}", path.string()));
    }
}

void AgentState::save(std::filesystem::path const& path) const
{
    // A folder that cannot be made fails the write below.
    check_state_folder(path.parent_path(), MakeFolder::Yes);
    auto const text = core::write_json(*this, agent_state_schema(), core::JsonLayout::Pretty);
    // Written, it would lock the node out of its own key at the next load.
    if (text.size() > core::FILE_READ_BOUND)
        throw core::Error::format("the agent state would take {} bytes, more than the {} that are read back",
            text.size(), core::FILE_READ_BOUND)
            .context(fmt::format("write {}", path.string()));
    core::replace_secret_file(path, text);
}

}
