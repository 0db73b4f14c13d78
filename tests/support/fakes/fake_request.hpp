#pragma once

#include <vorla-core/http/headers.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vorla::test {

// One request that reached a fake, as the fake understood it.
struct RecordedRequest {
    std::string method;
    std::string path;
    // The query's pairs, percent-decoded, in the order sent.
    std::vector<std::pair<std::string, std::string>> query;
    core::Headers headers;
    std::string body;

    // The value of the first query pair with this key, empty when none.
    std::string query_value(std::string const& key) const;
};

// Decodes a query text ("a=1&b=x%20y") into its pairs.
std::vector<std::pair<std::string, std::string>> decode_query(std::string const& query);

}
