#pragma once

#include "vorla-core/error.hpp"
#include "vorla-core/http/headers.hpp"
#include "vorla-core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorla::core {

// Whether the server's certificate is checked. Nothing is for diagnose
// probes only: they tell a certificate failure from a dead connection.
enum class TlsVerification { Full,
    Nothing };

struct HttpClientOptions {
    // Bounds each whole request, redirects included; none by default.
    std::optional<std::chrono::milliseconds> timeout {};
    TlsVerification tls_verification = TlsVerification::Full;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url {};
    // Pairs appended to the URL's query, form-encoded, in this order.
    std::vector<std::pair<std::string, std::string>> query {};
    Headers headers {};
    std::optional<std::string> body {};
    // When set, the request ends by then at the latest, as at the client's
    // time-out ("operation timed out"); the earlier of the two holds.
    std::optional<std::chrono::steady_clock::time_point> deadline {};
    // The most of the answer's body that is read, in bytes; a longer body
    // fails (body_too_large). Unset: a bound sized for release downloads.
    std::optional<std::uint64_t> body_limit {};
};

struct HttpResponse {
    unsigned status = 0;
    std::string reason; // the standard phrase of status, not the server's
    Headers headers;
    std::string url;  // the URL that answered, after redirects
    std::string body; // what arrived of the body
    // Set when the body could not be read to its end.
    std::optional<Error> body_failure;
    // The body failed because it went past the request's body_limit.
    bool body_too_large = false;

    // "404 Not Found"; "599 <unknown status code>" for a number without a phrase.
    std::string status_text() const;
    // The whole body, or the failure to read it.
    std::string const& read_body() const;
    // Throws "HTTP status client error (404 Not Found) for url (…)" for a
    // status from 400 to 499, "HTTP status server error (…)" from 500 to 599.
    void check_status() const;
};

// An HTTP/1.1 client: TLS with SNI and host-name checks against the built-in
// web roots plus the certificates of SSL_CERT_FILE, `accept: */*`, no user
// agent, redirects followed up to 10 times, connections kept and reused. One
// client may serve several tasks at once.
class HttpClient {
public:
    // Throws Error when TLS cannot be set up (an unreadable SSL_CERT_FILE).
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Build the HttpRequest in a statement of its own rather than as a braced
    // temporary inside the co_await: g++ 12 destroys those twice.
    //
    // Sends the request and reads the whole answer. Fails with "builder error"
    // before sending for a URL it cannot use, with "error sending request for
    // url (…)" when the server cannot be reached or does not answer.
    Task<HttpResponse> request(HttpRequest request);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Whether a request to url would cross the network unencrypted: plain http
// to a host other than this machine's loopback ("localhost", 127.0.0.0/8,
// ::1). A URL that does not parse sends nothing, so it does not.
bool crosses_network_in_clear(std::string_view url);

}
