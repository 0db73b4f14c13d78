#pragma once

// The edge API over a real store in a temporary directory and a real Traefik
// writer, with a WireGuard backend that only records what it was asked: the
// handler tests need no kernel. Requests go through the router's dispatch.
// The backend can hold its callers, to line requests up behind a running
// reconciliation, and fail on purpose.

#include "vorlad/api/api_nodes.hpp"
#include "vorlad/api/api_router.hpp"
#include "vorlad/serve/app_state.hpp"
#include "vorlad/config/config.hpp"
#include "vorlad/dns/dns.hpp"
#include "vorlad/ingress/ingress_writer.hpp"
#include "vorlad/store/store.hpp"

#include <test_support.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/http/router.hpp>
#include <vorla-core/runtime.hpp>
#include <vorla-wg/backend.hpp>
#include <vorla-api/register_proof.hpp>
#include <vorla-wg/keys.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace vorla::edge::test_api {

class RecordingWg final : public wg::WgBackend {
public:
    void configure_interface(wg::InterfaceSpec const&) override { }
    void sync_peers(std::vector<wg::PeerSpec> const& desired) override
    {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        auto failure = m_failure; // decided on entry, so a call already held keeps its outcome
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        if (failure)
            throw core::Error(*failure);
        m_syncs.push_back(desired);
    }
    // Stands for the read of the hub that comes before the store's: it may
    // be held there, with reads_held().
    void sync_peers_read_first(DesiredPeers const& desired) override
    {
        {
            std::unique_lock lock(m_mutex);
            ++m_reads;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_reads_held; });
        }
        sync_peers(desired({}));
    }
    std::vector<wg::PeerStatus> read_interface_data() override { return {}; }
    void remove_interface(std::string const&) override { }

    // Reads of the hub begun, held ones included.
    std::size_t reads()
    {
        std::scoped_lock lock(m_mutex);
        return m_reads;
    }
    // Calls from now on wait in their read of the hub until release_reads().
    void hold_reads()
    {
        std::scoped_lock lock(m_mutex);
        m_reads_held = true;
    }
    void release_reads()
    {
        std::scoped_lock lock(m_mutex);
        m_reads_held = false;
        m_changed.notify_all();
    }

    std::size_t sync_count()
    {
        std::scoped_lock lock(m_mutex);
        return m_syncs.size();
    }
    // Calls made, failed or held ones included.
    std::size_t entered()
    {
        std::scoped_lock lock(m_mutex);
        return m_entered;
    }
    // Calls from now on wait inside sync_peers until release().
    void hold()
    {
        std::scoped_lock lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        std::scoped_lock lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    // Calls from now on fail with this message.
    void fail_with(std::string message)
    {
        std::scoped_lock lock(m_mutex);
        m_failure = std::move(message);
    }
    // The allowed IPs of the last peer set, one text per peer.
    std::vector<std::string> last_peers()
    {
        std::scoped_lock lock(m_mutex);
        std::vector<std::string> peers;
        if (!m_syncs.empty()) {
            for (auto const& peer : m_syncs.back())
                peers.push_back(peer.allowed_ips.at(0));
        }
        return peers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_entered = 0;
    std::size_t m_reads = 0;
    bool m_held = false;
    bool m_reads_held = false;
    std::optional<std::string> m_failure;
    std::vector<std::vector<wg::PeerSpec>> m_syncs;
};

inline constexpr char const* ENROLLMENT = "enrol-secret";

struct Reply {
    unsigned status = 0;
    std::string body;
    core::Headers headers;

    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string error() const { return json().at("error").get<std::string>(); }
};

class ApiTest : public ::testing::Test {
protected:
    ApiTest()
    {
        config.database = (dir / "vorla.db").string();
        config.enrollment_token = ENROLLMENT;
        config.overlay.public_endpoint = "203.0.113.10:51820";
        config.ingress.dynamic_dir = (dir / "dynamic").string();
        store = Store::open(config.database);
    }

    // Built on first use, so that a test may change the configuration first.
    core::Router& api()
    {
        if (!m_router) {
            m_state = make_app_state(store, wg, build_ingress_writer(config.ingress),
                std::make_shared<VorladConfig const>(config), store->server_keypair().public_key, dns);
            m_router.emplace(router(*m_state));
        }
        return *m_router;
    }
    AppState const& state()
    {
        api();
        return *m_state;
    }

    static core::Request request_for(std::string method, std::string path, std::optional<std::string> body,
        std::optional<std::string> authorization)
    {
        core::Request request;
        request.method = std::move(method);
        request.path = path;
        request.target = path;
        if (body) {
            request.body = *body;
            request.headers.add("content-type", "application/json");
        }
        if (authorization)
            request.headers.add("authorization", *authorization);
        return request;
    }

    Reply call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
        std::optional<std::string> authorization = std::nullopt)
    {
        auto request = request_for(std::move(method), std::move(path), std::move(body), std::move(authorization));
        auto& routes = api();
        // One context for every call: the DNS client keeps its connections on it.
        io.restart();
        auto answer = boost::asio::co_spawn(io, routes.dispatch(std::move(request)), boost::asio::use_future);
        io.run();
        auto response = answer.get();
        return Reply { response.status, response.body, response.headers };
    }

    static std::string bearer(std::string const& token) { return "Bearer " + token; }

    struct Registered {
        std::string id;
        std::string token;
        std::string tunnel_ip;
        std::string public_key;
        std::string private_key;
    };

    // The proof of a key as its node's agent makes it, at this time (the wall
    // clock by default).
    nlohmann::json proof_of(wg::KeyPair const& keys, std::string const& name, std::optional<std::int64_t> time = {})
    {
        api::RegisterReq request { name, keys.public_key, std::nullopt };
        auto secret = wg::shared_secret(keys.private_key, store->server_keypair().public_key);
        auto proof = api::make_register_proof(secret, store->server_keypair().public_key, request,
            time.value_or(unix_now()));
        return nlohmann::json { { "time", proof.time }, { "nonce", proof.nonce }, { "mac", proof.mac } };
    }

    // A first registration under a new key, or a re-registration of that of
    // `again`, with its proof.
    Registered register_node(std::string const& name, std::optional<Registered> const& again = std::nullopt)
    {
        auto keys = again ? wg::KeyPair { again->private_key, again->public_key } : wg::generate_keypair();
        nlohmann::json body { { "name", name }, { "public_key", keys.public_key } };
        if (again)
            body["proof"] = proof_of(keys, name);
        auto reply = call("POST", "/v1/register", body.dump(), bearer(ENROLLMENT));
        EXPECT_EQ(reply.status, 200u) << reply.body;
        auto json = reply.json();
        return Registered { json.at("node_id"), json.at("token"), json.at("tunnel_ip"), keys.public_key,
            keys.private_key };
    }

    Reply expose(Registered const& node, nlohmann::json body)
    {
        return call("POST", "/v1/nodes/" + node.id + "/services", body.dump(), bearer(node.token));
    }

    std::string traefik_file() { return test::read_file(dir / "dynamic" / "vorla.yml"); }

    boost::asio::io_context io; // first, so that it outlives what holds sockets on it
    test::TempDir dir;
    VorladConfig config;
    std::shared_ptr<Store> store;
    std::shared_ptr<RecordingWg> wg = std::make_shared<RecordingWg>();
    std::shared_ptr<DnsProvider> dns; // none unless a test sets one before the first call

private:
    std::optional<AppState> m_state;
    std::optional<core::Router> m_router;
};

}
