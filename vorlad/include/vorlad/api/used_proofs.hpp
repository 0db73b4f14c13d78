#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vorla::edge {

// The registration proofs accepted lately, so that a captured registration
// cannot be replayed while its time is still inside the window. Only proofs
// that held are kept, and only as long as their time could still be
// accepted, so the set stays as small as the re-registrations of ten minutes.
class UsedProofs {
public:
    // True the first time a MAC is offered; false when it was seen before.
    bool first_use(std::string const& mac, std::int64_t proof_time, std::int64_t now);

private:
    std::mutex m_mutex;
    std::map<std::string, std::int64_t> m_seen; // MAC -> the proof's time
};

}
