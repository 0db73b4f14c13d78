/*
 * Gives a Request its path parameters by name, and builds Responses that pair a status and body
 * with the matching content-type header.
 */
#include "vorla-core/http/message.hpp"

#include "vorla-core/error.hpp"

namespace vorla::core {

std::string const& Request::path_param(std::string_view name) const
{
    // params holds what Router::match captured from the route's ":name" segments; asking for a
    // name the matched pattern lacks throws an Error.
    auto found = params.find(name);
    if (found == params.end())
        throw Error::format("no path parameter `{}` in this route", name);
    return found->second;
}

Response Response::text(unsigned status, std::string body)
{
    Response response { status, {}, std::move(body) };
    response.headers.set("content-type", "text/plain; charset=utf-8");
    return response;
}

Response Response::json(unsigned status, std::string body)
{
    Response response { status, {}, std::move(body) };
    response.headers.set("content-type", "application/json");
    return response;
}

Response Response::empty(unsigned status)
{
    return Response { status, {}, {} };
}

}
