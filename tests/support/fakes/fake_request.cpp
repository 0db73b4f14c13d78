/*
 * Looks up values among a recorded request's query pairs, and decodes raw query text into
 * percent-decoded pairs with Boost.URL.
 */
#include "fake_request.hpp"

#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>

namespace vorla::test {

std::string RecordedRequest::query_value(std::string const& key) const
{
    for (auto const& [name, value] : query)
        if (name == key)
            return value;
    return {};
}

std::vector<std::pair<std::string, std::string>> decode_query(std::string const& query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (query.empty())
        return pairs;
    auto parsed = boost::urls::parse_query(query);
    // Text that Boost.URL cannot parse yields no pairs rather than an error.
    if (!parsed)
        return pairs;
    for (auto param : boost::urls::params_view(*parsed))
        pairs.emplace_back(std::string(param.key), std::string(param.value));
    return pairs;
}

}
