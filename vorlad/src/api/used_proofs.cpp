#include "vorlad/api/used_proofs.hpp"

#include <vorla-api/register_proof.hpp>

namespace vorla::edge {

bool UsedProofs::first_use(std::string const& mac, std::int64_t proof_time, std::int64_t now)
{
    std::scoped_lock lock(m_mutex);
    // A proof older than the window is refused by its time anyway.
    std::erase_if(m_seen, [&](auto const& entry) { return entry.second < now - api::REGISTER_PROOF_WINDOW_SECS; });
    return m_seen.emplace(mac, proof_time).second;
}

}
