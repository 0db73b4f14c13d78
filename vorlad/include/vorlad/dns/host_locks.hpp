#pragma once

// One lock per host name, for the coroutines that change a host's DNS
// record: an exposure holds it from the record's upsert until its row is
// stored, a withdrawal or a removal from counting the host's remaining rows
// until the record is deleted. So a record is never deleted between an
// exposure's upsert and its row. Waiting suspends the coroutine and holds no
// thread; waiters take the lock in the order they asked. A host that nobody
// holds or waits for has no entry.

#include <vorla-core/runtime.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorla::edge {

class HostLocks : public std::enable_shared_from_this<HostLocks> {
public:
    // Holds one host's lock until it is destroyed or released.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { release(); }

        // Whether this holds a lock.
        explicit operator bool() const { return m_locks != nullptr; }
        // Whether another coroutine waits for this host's lock now.
        bool awaited() const;
        void release();

    private:
        friend class HostLocks;
        Hold(std::shared_ptr<HostLocks> locks, std::string key);

        std::shared_ptr<HostLocks> m_locks;
        std::string m_key;
    };

    static std::shared_ptr<HostLocks> create();

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Resumes once this coroutine holds the lock of host, in any spelling
    // that names the same host (host_key), or at the deadline with a Hold
    // that holds nothing; the lock is then passed on when its turn comes.
    core::Task<Hold> lock(std::string_view host, Deadline deadline = std::nullopt);

    // Hosts held or waited for.
    std::size_t entries() const;

private:
    HostLocks() = default;
    using Waiter = std::function<void(Hold)>;

    // True when the lock was free and is now the caller's; otherwise the
    // waiter is queued and called with the lock when its turn comes.
    bool acquire_or_queue(std::string const& key, Waiter& waiter);
    void release(std::string const& key);
    bool awaited(std::string const& key) const;

    mutable std::mutex m_mutex;
    // A held host's queue of waiters, oldest first.
    std::unordered_map<std::string, std::deque<Waiter>> m_hosts;
};

}
