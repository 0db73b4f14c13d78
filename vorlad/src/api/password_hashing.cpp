/*
 * Replaces each basic-auth password with its bcrypt hash, on a small thread pool of its own rather
 * than on the awaiting coroutine.
 */
#include "vorlad/api/password_hashing.hpp"

#include "vorlad/api/api_services.hpp"

#include <vorla-core/runtime.hpp>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace vorla::edge {

std::shared_ptr<boost::asio::thread_pool> make_hashing_pool()
{
    // A quarter of the hardware threads, held between 1 and 2. For example, 8 give 2, 4 give 1,
    // and a reported 0 gives 1.
    auto threads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    return std::make_shared<boost::asio::thread_pool>(threads);
}

core::Task<std::optional<api::Auth>> hash_basic_users(AppState state, std::optional<api::Auth> auth)
{
    // An Auth with an empty user list comes back as nullopt, not as itself.
    if (!auth || auth->basic.empty())
        co_return std::nullopt;
    auto hash = [auth = std::move(*auth)]() mutable {
        for (auto& user : auth.basic)
            user.password = bcrypt_hash(user.password);
        return std::optional<api::Auth>(std::move(auth));
    };
    co_return co_await core::spawn_blocking(*state.hashing_pool, std::move(hash));
}

}
