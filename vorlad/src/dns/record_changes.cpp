#include "vorlad/dns/record_changes.hpp"

#include "vorlad/dns/dns.hpp"
#include "vorlad/ingress/host_name.hpp"
#include "vorlad/store/store.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/log.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vorla::edge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a write that the edge stopped waiting for may still be carried
// out: well past the provider's own front, which closes a request that runs
// longer than 100 s.
constexpr std::int64_t settle_secs = 300;
constexpr auto tidy_period = 15s;
// The tidy leaves a host that a write holds to that write.
constexpr auto tidy_turn_wait = 1s;

spdlog::logger& dns_log() { return core::logger("vorlad::dns"); }

std::int64_t unix_seconds()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : seconds;
}

struct Ended {
    std::exception_ptr failure;
    HostLocks::Hold hold;
};

// Where a write's end meets the request that waits for it until a deadline.
// The write may end on another thread, before the request waits or after it
// stopped waiting; in the last case the lock stays with the write.
class Meeting : public std::enable_shared_from_this<Meeting> {
public:
    core::Task<std::optional<Ended>> wait(Clock::time_point deadline)
    {
        auto initiate = [self = shared_from_this(), deadline](auto handler) {
            auto executor = boost::asio::get_associated_executor(handler);
            using HandBack = core::HandBack<decltype(handler), std::optional<Ended>>;
            auto hand_back = std::make_shared<std::optional<HandBack>>(std::in_place, std::move(handler));
            auto give = [hand_back](std::optional<Ended> ended) { std::move (**hand_back)(nullptr, std::move(ended)); };
            auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
            {
                std::unique_lock lock(self->m_mutex);
                if (self->m_ended) {
                    auto ended = std::exchange(self->m_ended, std::nullopt);
                    lock.unlock();
                    give(std::move(ended));
                    return;
                }
                self->m_waiter = give;
                self->m_timer = timer;
            }
            timer->async_wait([self, timer](boost::system::error_code) {
                std::function<void(std::optional<Ended>)> waiter;
                {
                    std::lock_guard lock(self->m_mutex);
                    waiter = std::exchange(self->m_waiter, nullptr);
                    self->m_abandoned = static_cast<bool>(waiter);
                }
                if (waiter)
                    waiter(std::nullopt);
            });
        };
        return boost::asio::async_initiate<boost::asio::use_awaitable_t<> const,
            void(std::exception_ptr, std::optional<Ended>)>(std::move(initiate), boost::asio::use_awaitable);
    }

    // The write's end, for the request; the lock back when it stopped waiting.
    std::optional<HostLocks::Hold> finish(std::exception_ptr failure, HostLocks::Hold hold)
    {
        std::function<void(std::optional<Ended>)> waiter;
        std::shared_ptr<boost::asio::steady_timer> timer;
        {
            std::lock_guard lock(m_mutex);
            if (m_abandoned)
                return std::move(hold);
            waiter = std::exchange(m_waiter, nullptr);
            timer = std::exchange(m_timer, nullptr);
            if (!waiter) {
                m_ended = Ended { failure, std::move(hold) };
                return std::nullopt;
            }
        }
        waiter(Ended { failure, std::move(hold) });
        // The deadline no longer matters: its timer is stopped on its own
        // executor, so that it keeps nothing waiting until then.
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        return std::nullopt;
    }

private:
    std::mutex m_mutex;
    std::function<void(std::optional<Ended>)> m_waiter;
    std::optional<Ended> m_ended;
    std::shared_ptr<boost::asio::steady_timer> m_timer; // while the request waits
    bool m_abandoned = false;
};

// One write, noted before it goes out; the note is put back once the
// provider has said what became of it, since nothing of it can come later.
core::Task<> write_noted(AppState state, std::string host, RecordWrite write, DnsProvider::Deadline deadline)
{
    std::optional<std::int64_t> previous;
    DnsProvider::WriteCourse course;
    course.before_sending = [&]() -> core::Task<> {
        auto note = [state, host] { return state.store->note_dns_change(host, unix_seconds() + settle_secs); };
        previous = co_await core::spawn_blocking(std::move(note));
    };
    std::exception_ptr failure;
    try {
        switch (write) {
        case RecordWrite::Upsert: {
            auto upsert = state.dns->upsert_a_record(host, deadline, &course);
            co_await std::move(upsert);
            break;
        }
        case RecordWrite::Delete: {
            auto deletion = state.dns->delete_host_records(host, deadline, &course);
            co_await std::move(deletion);
            break;
        }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (course.answered) {
        auto restore = [state, host, previous] { state.store->restore_dns_change(host, previous); };
        co_await core::spawn_blocking(std::move(restore));
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Holding host's lock: its record deleted when no service uses the host, put
// back when one does and a late deletion took it. Like every deletion, it
// takes only a record of the edge's own: the operator may have pointed the
// host elsewhere meanwhile.
core::Task<> settle_record(AppState state, std::string host)
{
    auto count = [state, host] { return state.store->count_host_services(host); };
    bool const used = co_await core::spawn_blocking(std::move(count));
    if (!used) {
        auto deletion = write_noted(state, host, RecordWrite::Delete, std::nullopt);
        co_await std::move(deletion);
        co_return;
    }
    auto zone_lookup = state.dns->find_zone_id();
    auto zone_id = co_await std::move(zone_lookup);
    auto record_lookup = state.dns->find_record_id(zone_id, host_key(host));
    if (co_await std::move(record_lookup))
        co_return;
    auto upsert = write_noted(state, host, RecordWrite::Upsert, std::nullopt);
    co_await std::move(upsert);
}

core::Task<> settle_or_leave(AppState state, std::string host)
{
    try {
        auto settling = settle_record(state, host);
        co_await std::move(settling);
        co_return;
    } catch (core::Error const& error) {
        dns_log().warn("dns: the A record of {} does not yet agree with the services: {}; tried again later", host, error.one_line());
    }
    auto leaving = leave_to_tidy(state, host);
    co_await std::move(leaving);
}

core::Task<> run_write(AppState state, std::string host, RecordWrite write, HostLocks::Hold hold,
    Clock::time_point deadline, std::shared_ptr<Meeting> meeting)
{
    std::exception_ptr failure;
    try {
        auto writing = write_noted(state, host, write, deadline);
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    auto left = meeting->finish(failure, std::move(hold));
    if (!left)
        co_return;
    try {
        // The next change in the host's order sets the record as it needs it
        // (an exposure tried again updates what this write made); the tidy
        // looks again once that change has ended.
        auto settling = left->awaited() ? leave_to_tidy(state, host) : settle_or_leave(state, host);
        co_await std::move(settling);
    } catch (std::exception const& error) {
        dns_log().warn("dns: the A record of {} is left to the next tidy: {}", host, error.what());
    }
}

}

core::Task<> leave_to_tidy(AppState state, std::string host)
{
    auto note = [state, host] { state.store->note_dns_change(host, unix_seconds()); };
    co_await core::spawn_blocking(std::move(note));
}

core::Task<std::optional<HostLocks::Hold>> write_record_in_order(
    AppState state, std::string host, RecordWrite write, HostLocks::Hold hold, Clock::time_point deadline)
{
    auto meeting = std::make_shared<Meeting>();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
        run_write(state, host, write, std::move(hold), deadline, meeting), boost::asio::detached);
    auto waiting = meeting->wait(deadline);
    auto ended = co_await std::move(waiting);
    if (!ended)
        co_return std::nullopt;
    if (ended->failure)
        std::rethrow_exception(ended->failure);
    co_return std::move(ended->hold);
}

core::Task<> delete_record_in_time(AppState state, std::string host, Clock::time_point deadline)
{
    auto locking = state.host_locks->lock(host, deadline);
    auto hold = co_await std::move(locking);
    bool const turn_came = static_cast<bool>(hold);
    bool done = false;
    if (turn_came) {
        auto count = [state, host] { return state.store->count_host_services(host); };
        if (co_await core::spawn_blocking(std::move(count)))
            co_return;
        try {
            auto deletion = write_record_in_order(state, host, RecordWrite::Delete, std::move(hold), deadline);
            done = (co_await std::move(deletion)).has_value();
        } catch (core::Error const&) {
            // A lookup that the deadline cut short failed for want of time:
            // the record is deleted in the background like one past it.
            if (Clock::now() < deadline)
                throw;
        }
    }
    if (done)
        co_return;
    // The write, if one went out, settles the host itself once it has ended;
    // a host whose turn did not come is left to the tidy.
    if (!turn_came) {
        auto leaving = leave_to_tidy(state, host);
        co_await std::move(leaving);
    }
    dns_log().warn("dns: the A record of {} was not deleted by the request's deadline; it is deleted in the background", host);
}

core::Task<> tidy_dns_records(AppState state, TidyFailures* told)
{
    auto list = [state] { return state.store->dns_changes(); };
    auto changes = co_await core::spawn_blocking(std::move(list));
    for (auto const& change : changes) {
        auto locking = state.host_locks->lock(change.host, Clock::now() + tidy_turn_wait);
        auto hold = co_await std::move(locking);
        if (!hold)
            continue;
        try {
            auto settling = settle_record(state, change.host);
            co_await std::move(settling);
        } catch (core::Error const& error) {
            // A provider that keeps refusing is said once, not every pass.
            auto failure = error.one_line();
            if (std::exchange((*told)[change.host], failure) != failure)
                dns_log().warn("dns: the A record of {} does not yet agree with the services: {}; tried again later", change.host, failure);
            continue;
        }
        told->erase(change.host);
        auto forget = [state, host = change.host] { state.store->forget_dns_change(host, unix_seconds()); };
        co_await core::spawn_blocking(std::move(forget));
    }
}

core::Task<> dns_tidy_loop(AppState state)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    TidyFailures told;
    while (true) {
        try {
            auto tidy = tidy_dns_records(state, &told);
            co_await std::move(tidy);
        } catch (std::exception const& error) {
            dns_log().warn("dns: tidy failed: {}", error.what());
        }
        timer.expires_after(tidy_period);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}
