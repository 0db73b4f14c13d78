#pragma once

#include <vorla-api/dns_endpoints.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/http/client.hpp>
#include <vorla-core/runtime.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::edge {

struct DnsConfig;

// The edge's client of the Cloudflare API v4: keeps the A record of each
// exposed host pointing at the edge's public address. One client serves
// every request at once; its only changing state is the zone id.
class DnsProvider {
public:
    // An exposure's DNS step ends by one point in time (api::EXPOSE_DNS_DEADLINE),
    // and so does a removal's (api::REMOVAL_DNS_DEADLINE).
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // The course of one record write, for a caller that must know whether
    // the provider may still carry out a write it has not answered. With a
    // course, the deadline bounds the lookups only: the write, once it goes
    // out, waits for its answer up to the client's own bound for writes, so
    // that it is not cut off while the provider is still at it.
    struct WriteCourse {
        std::function<core::Task<>()> before_sending; // awaited just before the write goes out
        bool sent = false;
        bool answered = false; // the provider gave a status, whatever it was
    };

    // Which records of a host an upsert may take. A node names hosts that
    // the operator may use for something else; the operator's configuration
    // names hosts that the edge is to keep.
    enum class Claim { OwnRecords,
        AnyRecord };

    // mark: the comment of every record this edge writes, the same wherever
    // the edge's address moves (record_mark).
    DnsProvider(std::string api_token, std::string zone, std::string public_ip, std::string mark,
        api::DnsEndpoints endpoints);
    DnsProvider(DnsProvider const&) = delete;
    DnsProvider& operator=(DnsProvider const&) = delete;

    std::string const& zone() const { return m_zone; }
    std::string const& public_ip() const { return m_public_ip; }
    std::string const& mark() const { return m_mark; }
    api::DnsEndpoints const& endpoints() const { return m_endpoints; }

    // The zone's id, asked of the API once and then kept for the life of the
    // process; zone_not_found_error when the account has no such zone.
    core::Task<std::string> find_zone_id(Deadline deadline = std::nullopt);
    // The id of the first A record of host, or nullopt when it has none.
    core::Task<std::optional<std::string>> find_record_id(
        std::string zone_id, std::string host, Deadline deadline = std::nullopt);
    // These three name the host as host_key writes it (lower case, no
    // trailing dot). A record is the edge's own when it carries the edge's
    // mark, or points at public_ip; no other is changed or deleted.
    // Points host's first own A record at public_ip, marked, creating it when
    // the host has none. With Claim::OwnRecords a host that holds an A record
    // not the edge's own throws ForeignRecord and nothing is written; with
    // Claim::AnyRecord the first record is taken whoever made it. Past the
    // deadline it fails, saying the record was not written in time.
    core::Task<> upsert_a_record(std::string host, Deadline deadline = std::nullopt, WriteCourse* course = nullptr,
        Claim claim = Claim::OwnRecords);
    // Deletes host's first own A record, if any (one record per call). Past
    // the deadline it fails, saying the record was not deleted in time.
    core::Task<> delete_host_records(std::string host, Deadline deadline = std::nullopt, WriteCourse* course = nullptr);
    // Asks the public resolver up to 20 times, 2 s apart, until host resolves
    // to public_ip, and no longer than the deadline; never fails, only logs
    // how it ended.
    core::Task<> wait_until_resolvable(std::string host, Deadline deadline = std::nullopt);

private:
    struct Record {
        std::string id;
        std::string content;
        std::optional<std::string> comment;
    };

    core::HttpRequest api_request(std::string method, std::string path, Deadline deadline) const;
    core::Task<bool> resolves(std::string const& host, Deadline deadline);
    // The A records of host, in the provider's order.
    core::Task<std::vector<Record>> find_records(std::string const& zone_id, std::string const& host, Deadline deadline);
    bool is_own(Record const& record) const;
    core::Task<core::HttpResponse> write(core::HttpRequest request, WriteCourse* course);

    std::string m_api_token;
    std::string m_zone;
    std::string m_public_ip;
    std::string m_mark;
    api::DnsEndpoints m_endpoints;
    core::HttpClient m_api;      // every request bounded by 30 s
    core::HttpClient m_writes;   // a write with a course, bounded by 60 s
    core::HttpClient m_resolver; // every check bounded by 6 s
    std::mutex m_zone_id_lock;   // never held across a request
    std::optional<std::string> m_zone_id;
};

// An A record of a host that the edge did not make and leaves alone.
class ForeignRecord : public core::Error {
public:
    ForeignRecord(std::string host, std::string content);

    std::string const& host() const { return m_host; }
    std::string const& content() const { return m_content; } // where the record points

private:
    std::string m_host;
    std::string m_content;
};

// The comment that marks the records of the edge whose hub has this public
// key: the key stays with the edge's database wherever its address moves.
std::string record_mark(std::string_view hub_public_key);

// Checks the dns section and builds the client with the endpoints of the
// environment, marking its records for the edge of this hub key. Throws
// "unsupported dns provider: {}", or names the missing api_token or
// public_ip, in that order.
std::shared_ptr<DnsProvider> build_dns_provider(DnsConfig const& config, std::string_view hub_public_key);

// "zone {} not found on this Cloudflare account"
core::Error zone_not_found_error(std::string_view zone);

}
