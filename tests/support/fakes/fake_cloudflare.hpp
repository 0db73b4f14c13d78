#pragma once

#include "request_log.hpp"

#include <vorla-core/http/router.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorla::test {

struct FakeDnsRecord {
    std::string id;
    std::string zone_id;
    std::string type;
    std::string name;
    std::string content;
    bool proxied = false;
    long ttl = 1;
    std::optional<std::string> comment; // kept as written, as the provider keeps it
};

// The part of the Cloudflare API v4 that manages A records, under
// /client/v4: zones by name, DNS records by type and name, creation, update
// and deletion, every answer in the API's envelope
// {"success":…,"errors":[…],"messages":[],"result":…}. A request without
// "Authorization: Bearer <api token>" is refused with 403 as the API does.
// Lists keep insertion order, so "the first record" is the first added.
// Every field a write gives is kept and shown, and an update replaces the
// whole record, so a field it leaves out is gone. The list filters as the
// API's do: `type` exactly; `name`, `content` and `comment.exact` whole but
// in any letter case; `comment.contains`, `.startswith` and `.endswith` in
// any letter case; `comment.present` and `comment.absent` by whether a
// record has one.
class FakeCloudflare : public RecordingFake {
public:
    static constexpr char const* default_api_token = "fake-cloudflare-token";

    FakeCloudflare();

    void set_api_token(std::string token);
    // Adds a zone and returns its id.
    std::string add_zone(std::string name);
    // Adds a record to a zone and returns its id.
    std::string add_record(std::string zone_id, std::string type, std::string name, std::string content,
        std::optional<std::string> comment = std::nullopt);
    std::vector<FakeDnsRecord> records() const;

    // The next request with this method, whatever its path, is answered with
    // this status and body (taken as is) instead of being carried out.
    void fail_next(std::string method, unsigned status, std::string body);

    // The next request with this method, whatever its path, is never
    // answered, as by a provider that has grown slow: carried out first
    // (a record made or deleted all the same) or not at all.
    void stall_next(std::string method, bool carried_out);

    // The next request with this method, whatever its path, is carried out
    // only after this delay and answered then, as by a provider that has
    // grown slow; it is carried out even when the client has closed its
    // connection meanwhile.
    void slow_next(std::string method, std::chrono::milliseconds delay);

    // Adds the API's routes to a router; they share this fake's state.
    void add_routes(core::Router& router) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}
