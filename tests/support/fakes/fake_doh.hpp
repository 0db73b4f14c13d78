#pragma once

#include "request_log.hpp"

#include <vorla-core/http/router.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vorla::test {

// A public DNS-over-HTTPS resolver in its JSON form: GET /dns-query with
// name, type and "accept: application/dns-json", answered with the
// resolver's object ("Status", "Question", "Answer" of {name, type, TTL,
// data}). A host without answers gets NXDOMAIN (Status 3, no Answer).
class FakeDoh : public RecordingFake {
public:
    FakeDoh();

    // From the from_query-th query of host on (counted from this call),
    // answers with these addresses; earlier queries get NXDOMAIN.
    void set_answer(std::string host, std::vector<std::string> addresses, unsigned from_query = 1);
    // Queries of host are taken and never answered, as by a resolver that
    // has gone silent.
    void set_silent(std::string host);

    void add_routes(core::Router& router) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}
