#pragma once

#include "fake_request.hpp"

#include <vorla-core/http/message.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace vorla::test {

// The requests that reached a fake, oldest first, shared by its routes and its test.
class RequestLog {
public:
    // Keeps the request as the fake understood it; gives back a copy of what was kept.
    RecordedRequest record(core::Request const& request);
    std::vector<RecordedRequest> all() const;
    void clear();

private:
    mutable std::mutex m_lock;
    std::vector<RecordedRequest> m_requests;
};

// What every fake tells its test about the requests it saw.
class RecordingFake {
public:
    // Every request that reached a route, oldest first.
    std::vector<RecordedRequest> requests() const { return m_log->all(); }
    void clear_requests() { m_log->clear(); }

protected:
    std::shared_ptr<RequestLog> m_log = std::make_shared<RequestLog>();
};

}
