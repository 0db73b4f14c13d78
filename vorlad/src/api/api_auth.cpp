/*
 * Checks the bearer credentials of API requests: the enrollment token from the configuration, and
 * per-node tokens whose hash must match the one stored for the node. bearer_token takes the text
 * after "Bearer " from the authorization header. A node's token is checked directly on the
 * blocking pool (authenticate_node_on_pool), or in batches through the NodeTokenChecker that
 * make_node_token_checker builds over check_node_tokens. Either way, refuse_unless_valid turns the
 * outcome into an answer: an unknown node gives 404 and a wrong token gives 401.
 */
#include "vorlad/api/api_auth.hpp"

#include "vorlad/api/api_error.hpp"
#include "vorlad/config/config.hpp"
#include <vorla-api/tokens.hpp>

#include <vorla-core/runtime.hpp>

#include <algorithm>
#include <cstdlib>

namespace vorla::edge {

namespace {

constexpr std::string_view BEARER = "Bearer ";

bool is_header_text(std::string_view value)
{
    // Only tab and printable ASCII pass, so a value holding a newline or a byte above 0x7E makes
    // bearer_token return nullopt.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}

std::optional<std::string_view> bearer_token(core::Headers const& headers)
{
    auto value = headers.get("authorization");
    // The prefix match is case-sensitive, so "bearer abc" carries no token.
    if (!value || !is_header_text(*value) || !value->starts_with(BEARER))
        return std::nullopt;
    // "Bearer abc" gives "abc", and "Bearer " alone gives an empty token.
    return value->substr(BEARER.size());
}

bool constant_time_equals(std::string_view left, std::string_view right)
{
    // Only the lengths are compared early; the loop ORs the XOR of every byte, so its time does
    // not depend on where the first difference lies.
    if (left.size() != right.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        difference |= static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}

void check_enrollment_token(AppState const& state, core::Headers const& headers)
{
    auto token = bearer_token(headers);
    if (!token)
        throw unauthorized();
    auto const& expected = state.config->enrollment_token;
    // An unset enrollment token refuses every request, so an empty bearer can never match it.
    if (expected.empty() || !constant_time_equals(*token, expected))
        throw unauthorized();
}

NodeTokenCheck check_node_token(
    Store& store, std::string_view node_id, std::string_view token, std::optional<NodeRow>& node)
{
    // node is filled before the hash is compared; authenticate_node reads it after a Valid result.
    node = store.node_by_id(node_id);
    if (!node)
        return NodeTokenCheck::UnknownNode;
    auto stored_hash = store.token_hash(node_id);
    // A node with no stored hash counts as a wrong token, not as an unknown node.
    if (!stored_hash || !constant_time_equals(api::hash_token(token), *stored_hash))
        return NodeTokenCheck::WrongToken;
    return NodeTokenCheck::Valid;
}

std::vector<NodeTokenCheck> check_node_tokens(Store& store, std::vector<NodeBearer> const& batch)
{
    std::vector<NodeTokenCheck> checks;
    checks.reserve(batch.size());
    // One row buffer is reused for the whole batch; only the outcomes are returned.
    std::optional<NodeRow> node;
    for (auto const& bearer : batch)
        checks.push_back(check_node_token(store, bearer.node_id, bearer.token, node));
    return checks;
}

std::shared_ptr<NodeTokenChecker> make_node_token_checker(std::shared_ptr<Store> store)
{
    return NodeTokenChecker::create(
        [store = std::move(store)](std::vector<NodeBearer> const& batch) { return check_node_tokens(*store, batch); });
}

namespace {

void refuse_unless_valid(NodeTokenCheck check)
{
    switch (check) {
    case NodeTokenCheck::Valid:
        return;
    case NodeTokenCheck::UnknownNode:
        throw node_not_found();
    case NodeTokenCheck::WrongToken:
        throw unauthorized();
    }
    // Reached only for a value outside the enum.
    std::abort();
}

}

NodeRow authenticate_node(AppState const& state, core::Headers const& headers, std::string_view node_id)
{
    auto token = bearer_token(headers);
    if (!token)
        throw unauthorized();
    std::optional<NodeRow> node;
    refuse_unless_valid(check_node_token(*state.store, node_id, *token, node));
    return std::move(*node);
}

core::Task<NodeRow> authenticate_node_on_pool(AppState state, core::Headers headers, std::string node_id)
{
    // Everything is captured by value, so the work owns its data while it runs on the pool.
    auto check = [state = std::move(state), headers = std::move(headers), node_id = std::move(node_id)] {
        return authenticate_node(state, headers, node_id);
    };
    co_return co_await core::spawn_blocking(std::move(check));
}

core::Task<> check_node_bearer(AppState state, core::Headers const& headers, std::string node_id)
{
    auto token = bearer_token(headers);
    if (!token)
        throw unauthorized();
    // The token is copied into an owned string before it is submitted to the shared checker.
    auto checking = state.node_tokens->submit(NodeBearer { std::move(node_id), std::string(*token) });
    refuse_unless_valid(co_await std::move(checking));
}

}
