// Every record the strict JSON reader reads: the edge's request bodies, the
// node's decoded answers and the `auth` column. A refusal must be an Error.

#include "fuzz_support.hpp"

#include <vorla/agent/api_client.hpp>
#include <vorla-api/api_records.hpp>

namespace {

template <typename Read>
void refuse_or_read(Read read, std::string_view text)
{
    try {
        read(text);
    } catch (vorla::core::Error const&) {
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = vorla::fuzz::as_text(data, size);
    refuse_or_read(vorla::api::read_register_req, text);
    refuse_or_read(vorla::api::read_check_req, text);
    refuse_or_read(vorla::api::read_expose_req, text);
    refuse_or_read(vorla::node::decode_register_resp, text);
    refuse_or_read(vorla::node::decode_check_resp, text);
    refuse_or_read(vorla::node::decode_nodes_resp, text);
    refuse_or_read(vorla::api::auth_from_json, text);
    return 0;
}
