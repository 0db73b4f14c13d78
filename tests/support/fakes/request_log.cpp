/*
 * Records each request a fake receives in one vector; record, all and clear each take the same
 * mutex, so routes on several threads and the test never see a half-written log.
 */
#include "request_log.hpp"

namespace vorla::test {

RecordedRequest RequestLog::record(core::Request const& request)
{
    std::lock_guard lock(m_lock);
    return m_requests.emplace_back(
        RecordedRequest { request.method, request.path, decode_query(request.query), request.headers, request.body });
}

std::vector<RecordedRequest> RequestLog::all() const
{
    std::lock_guard lock(m_lock);
    return m_requests;
}

void RequestLog::clear()
{
    std::lock_guard lock(m_lock);
    m_requests.clear();
}

}
