/*
 * Maps each API record to its JSON form through one schema per record, built on first use and kept
 * in a function-local static. The writers and readers below share these schemas, so a record is
 * written with the same keys it is read with, in the order listed. Schemas nest: a record field is
 * described by json_record over another record's schema and a list by json_list, so RegisterReq
 * pulls in RegisterProof, and NodesResp pulls in NodeView and then ServiceView. Every record skips
 * keys it does not define, except Auth and BasicUser, so either side can add a key and the other
 * still reads the rest.
 */
#include "vorla-api/api_records.hpp"

#include "vorla-core/json_reader.hpp"
#include "vorla-core/json_writer.hpp"

namespace vorla::api {

using core::json_boolean;
using core::json_i64;
using core::json_list;
using core::json_optional;
using core::json_record;
using core::json_text;
using core::json_u16;
using core::json_u8;
using core::JsonLayout;
using core::JsonStruct;
using core::JsonUnknownKeys;
using core::write_json;

namespace {

// ---- the keys of each record, in writing order ----

JsonStruct<RegisterProof> const& register_proof_schema()
{
    using S = JsonStruct<RegisterProof>;
    // All three keys are required once a proof is present. The MAC covers time and nonce, so
    // register_proof_matches needs both exactly as the node sent them.
    static S const schema("RegisterProof", JsonUnknownKeys::Skip,
        { S::required("time", &RegisterProof::time, json_i64()),
            S::required("nonce", &RegisterProof::nonce, json_text()),
            S::required("mac", &RegisterProof::mac, json_text()) });
    return schema;
}

JsonStruct<RegisterReq> const& register_req_schema()
{
    using S = JsonStruct<RegisterReq>;
    // The proof may be left out entirely, and its value is also wrapped in json_optional. A
    // request without one leaves RegisterReq::proof empty, and register_proof_matches then answers
    // false.
    static S const schema("RegisterReq", JsonUnknownKeys::Skip,
        { S::required("name", &RegisterReq::name, json_text()),
            S::required("public_key", &RegisterReq::public_key, json_text()),
            S::may_be_missing("proof", &RegisterReq::proof, json_optional(json_record(register_proof_schema()))) });
    return schema;
}

JsonStruct<RegisterResp> const& register_resp_schema()
{
    using S = JsonStruct<RegisterResp>;
    // server is described by server_peer_schema. That schema is defined below, outside the
    // anonymous namespace, and must be declared before this point for the reference to compile.
    // The prefix is read as a u8, so a value above 255 does not fit it.
    static S const schema("RegisterResp", JsonUnknownKeys::Skip,
        { S::required("node_id", &RegisterResp::node_id, json_text()),
            S::required("tunnel_ip", &RegisterResp::tunnel_ip, json_text()),
            S::required("prefix", &RegisterResp::prefix, json_u8()),
            S::required("token", &RegisterResp::token, json_text()),
            S::required("server", &RegisterResp::server, json_record(server_peer_schema())),
            S::required("overlay_cidr", &RegisterResp::overlay_cidr, json_text()) });
    return schema;
}

JsonStruct<ProposedService> const& proposed_service_schema()
{
    using S = JsonStruct<ProposedService>;
    // These are the fields of ExposeReq without auth. The node checks basic-auth users itself with
    // basic_auth_fault, since the check request does not carry them.
    static S const schema("ProposedService", JsonUnknownKeys::Skip,
        { S::required("name", &ProposedService::name, json_text()),
            S::required("host", &ProposedService::host, json_text()),
            S::may_be_missing("path_prefix", &ProposedService::path_prefix, json_optional(json_text())),
            S::required("port", &ProposedService::port, json_u16()) });
    return schema;
}

JsonStruct<CheckReq> const& check_req_schema()
{
    using S = JsonStruct<CheckReq>;
    // node is required, but services may be missing. A check can therefore name just the node.
    static S const schema("CheckReq", JsonUnknownKeys::Skip,
        { S::required("node", &CheckReq::node, json_text()),
            S::may_be_missing("services", &CheckReq::services, json_list(json_record(proposed_service_schema()))) });
    return schema;
}

JsonStruct<Problem> const& problem_schema()
{
    using S = JsonStruct<Problem>;
    // The two names given here come from severity_text, so writing and reading use the same
    // spelling, "error" or "warning". service may be missing, for a problem that concerns no
    // single service.
    static S const schema("Problem", JsonUnknownKeys::Skip,
        { S::required("severity", &Problem::severity,
              core::json_enum("Severity", { Severity::Error, Severity::Warning }, severity_text)),
            S::may_be_missing("service", &Problem::service, json_text()),
            S::required("message", &Problem::message, json_text()) });
    return schema;
}

JsonStruct<CheckResp> const& check_resp_schema()
{
    using S = JsonStruct<CheckResp>;
    static S const schema("CheckResp", JsonUnknownKeys::Skip,
        { S::required("ok", &CheckResp::ok, json_boolean()),
            S::may_be_missing("problems", &CheckResp::problems, json_list(json_record(problem_schema()))) });
    return schema;
}

// Auth and BasicUser refuse keys they do not define: a misspelt key there
// would silently drop a login.
JsonStruct<BasicUser> const& basic_user_schema()
{
    using S = JsonStruct<BasicUser>;
    // The password is the clear text as sent, so basic_auth_fault's limits apply to it before it
    // is hashed.
    static S const schema("BasicUser", JsonUnknownKeys::Refuse,
        { S::required("user", &BasicUser::user, json_text()),
            S::required("password", &BasicUser::password, json_text()) });
    return schema;
}

JsonStruct<Auth> const& auth_schema()
{
    using S = JsonStruct<Auth>;
    // basic may be missing, and is then read as the member's default.
    static S const schema("Auth", JsonUnknownKeys::Refuse,
        { S::may_be_missing("basic", &Auth::basic, json_list(json_record(basic_user_schema()))) });
    return schema;
}

JsonStruct<ExposeReq> const& expose_req_schema()
{
    using S = JsonStruct<ExposeReq>;
    // Only auth uses the refusing schemas; an unknown key elsewhere in the request is skipped.
    // Within auth, a misspelt key makes the whole request fail to read rather than losing a user.
    static S const schema("ExposeReq", JsonUnknownKeys::Skip,
        { S::required("name", &ExposeReq::name, json_text()),
            S::required("host", &ExposeReq::host, json_text()),
            S::may_be_missing("path_prefix", &ExposeReq::path_prefix, json_optional(json_text())),
            S::required("port", &ExposeReq::port, json_u16()),
            S::may_be_missing("auth", &ExposeReq::auth, json_optional(json_record(auth_schema()))) });
    return schema;
}

JsonStruct<ServiceView> const& service_view_schema()
{
    using S = JsonStruct<ServiceView>;
    // auth here is a boolean: whether the route has basic-auth at all. No user name or password is
    // written into a view.
    static S const schema("ServiceView", JsonUnknownKeys::Skip,
        { S::required("name", &ServiceView::name, json_text()),
            S::required("host", &ServiceView::host, json_text()),
            S::may_be_missing("path_prefix", &ServiceView::path_prefix, json_optional(json_text())),
            S::required("port", &ServiceView::port, json_u16()),
            S::required("auth", &ServiceView::auth, json_boolean()) });
    return schema;
}

JsonStruct<NodeView> const& node_view_schema()
{
    using S = JsonStruct<NodeView>;
    // last_seen is a 64-bit integer and status free text. Neither is checked against any set of
    // values when read.
    static S const schema("NodeView", JsonUnknownKeys::Skip,
        { S::required("id", &NodeView::id, json_text()),
            S::required("name", &NodeView::name, json_text()),
            S::required("tunnel_ip", &NodeView::tunnel_ip, json_text()),
            S::required("status", &NodeView::status, json_text()),
            S::required("last_seen", &NodeView::last_seen, json_i64()),
            S::may_be_missing("services", &NodeView::services, json_list(json_record(service_view_schema()))) });
    return schema;
}

JsonStruct<NodesResp> const& nodes_resp_schema()
{
    using S = JsonStruct<NodesResp>;
    // A response without nodes is read rather than refused. nodes then keeps the member's default.
    static S const schema("NodesResp", JsonUnknownKeys::Skip,
        { S::may_be_missing("nodes", &NodesResp::nodes, json_list(json_record(node_view_schema()))) });
    return schema;
}

JsonStruct<OkResp> const& ok_resp_schema()
{
    using S = JsonStruct<OkResp>;
    // The bare acknowledgement: one required boolean.
    static S const schema("OkResp", JsonUnknownKeys::Skip, { S::required("ok", &OkResp::ok, json_boolean()) });
    return schema;
}

JsonStruct<ErrorResp> const& error_resp_schema()
{
    using S = JsonStruct<ErrorResp>;
    // The general failure answer: one required message.
    static S const schema("ErrorResp", JsonUnknownKeys::Skip, { S::required("error", &ErrorResp::error, json_text()) });
    return schema;
}

JsonStruct<ProofRefusal> const& proof_refusal_schema()
{
    using S = JsonStruct<ProofRefusal>;
    // error is required here just as in ErrorResp. A reader that uses error_resp_schema on a
    // refusal therefore still gets the message, and skips the other keys.
    static S const schema("ProofRefusal", JsonUnknownKeys::Skip,
        { S::required("error", &ProofRefusal::error, json_text()),
            S::required("hub_public_key", &ProofRefusal::hub_public_key, json_text()),
            S::required("proof_time", &ProofRefusal::proof_time, json_i64()),
            S::required("wait_secs", &ProofRefusal::wait_secs, json_i64()) });
    return schema;
}

}

// Any value other than Error gives "warning". The schema above reads back only these two names.
std::string_view severity_text(Severity severity)
{
    return severity == Severity::Error ? "error" : "warning";
}

JsonStruct<ServerPeer> const& server_peer_schema()
{
    using S = JsonStruct<ServerPeer>;
    static S const schema("ServerPeer", JsonUnknownKeys::Skip,
        { S::required("public_key", &ServerPeer::public_key, json_text()),
            S::required("endpoint", &ServerPeer::endpoint, json_text()),
            S::required("allowed_ips", &ServerPeer::allowed_ips, json_text()),
            S::required("keepalive", &ServerPeer::keepalive, json_u16()) });
    return schema;
}

// Every record is written in the compact layout, through the same schema its reader uses.
std::string to_json(RegisterReq const& record) { return write_json(record, register_req_schema(), JsonLayout::Compact); }
std::string to_json(RegisterResp const& record) { return write_json(record, register_resp_schema(), JsonLayout::Compact); }
std::string to_json(CheckReq const& record) { return write_json(record, check_req_schema(), JsonLayout::Compact); }
std::string to_json(CheckResp const& record) { return write_json(record, check_resp_schema(), JsonLayout::Compact); }
std::string to_json(ExposeReq const& record) { return write_json(record, expose_req_schema(), JsonLayout::Compact); }
std::string to_json(NodesResp const& record) { return write_json(record, nodes_resp_schema(), JsonLayout::Compact); }
std::string to_json(OkResp const& record) { return write_json(record, ok_resp_schema(), JsonLayout::Compact); }
std::string to_json(ErrorResp const& record) { return write_json(record, error_resp_schema(), JsonLayout::Compact); }
std::string to_json(ProofRefusal const& record) { return write_json(record, proof_refusal_schema(), JsonLayout::Compact); }

// These parse the requests. Each fails as core::read_json does when a required key is missing or a
// refusing schema meets an unknown key.
RegisterReq read_register_req(std::string_view body) { return core::read_json(body, register_req_schema()); }
CheckReq read_check_req(std::string_view body) { return core::read_json(body, check_req_schema()); }
ExposeReq read_expose_req(std::string_view body) { return core::read_json(body, expose_req_schema()); }

// These parse the answers, with the same schemas the writers above use.
RegisterResp decode_register_resp(std::string_view body) { return core::read_json(body, register_resp_schema()); }
CheckResp decode_check_resp(std::string_view body) { return core::read_json(body, check_resp_schema()); }
NodesResp decode_nodes_resp(std::string_view body) { return core::read_json(body, nodes_resp_schema()); }
ProofRefusal decode_proof_refusal(std::string_view body) { return core::read_json(body, proof_refusal_schema()); }

// Auth alone, with the refusing schema. The text auth_to_json writes is read back by
// auth_from_json as the same users and passwords.
std::string auth_to_json(Auth const& auth) { return write_json(auth, auth_schema(), JsonLayout::Compact); }

Auth auth_from_json(std::string_view text) { return core::read_json(text, auth_schema()); }

}
