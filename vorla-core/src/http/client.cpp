#include "vorla-core/http/client.hpp"

#include "io_error.hpp"
#include "url.hpp"
#include "vorla-core/file.hpp"
#include "vorla-core/http/status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace vorla::core {

extern std::string_view const built_in_root_certificates;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr int redirect_limit = 10;
constexpr std::uint32_t response_header_limit = 64 * 1024;
// Releases are the largest bodies this program fetches; far beyond them is a fault.
constexpr std::uint64_t response_body_limit = 512ull * 1024 * 1024;
// A body of unknown length gets room for its whole bound at once when the
// bound is at most this: grown step by step, each larger copy would stay in
// memory beside the last, and pages never written take none. A larger bound
// (the releases') grows as the body arrives.
constexpr std::uint64_t unknown_length_room = 64ull * 1024 * 1024;

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

void add_built_in_roots(X509_STORE* store)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> input(
        BIO_new_mem_buf(built_in_root_certificates.data(), static_cast<int>(built_in_root_certificates.size())), BIO_free);
    if (!input)
        throw Error("read the built-in root certificates");
    while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    ERR_clear_error(); // the end of the bundle reads as a PEM error
}

// Parsing the roots costs tens of milliseconds, so each set of them (the
// built-in ones, alone or with one file of extra certificates) is built once
// per process and shared. A store is never changed once built, and OpenSSL
// locks it for the contexts that share it.
// Each context that uses a store holds a reference of its own, so the
// process's reference may go at exit while clients still live.
using TrustStore = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

X509_STORE* shared_trust_store(std::string const& extra_file)
{
    static std::mutex mutex;
    static std::map<std::string, TrustStore> stores;
    std::lock_guard lock(mutex);
    if (auto found = stores.find(extra_file); found != stores.end())
        return found->second.get();
    TrustStore store(X509_STORE_new(), X509_STORE_free);
    if (!store)
        throw Error("read the built-in root certificates");
    add_built_in_roots(store.get());
    if (!extra_file.empty() && X509_STORE_load_file(store.get(), extra_file.c_str()) != 1) {
        boost::system::error_code code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        ERR_clear_error();
        throw io_error(code).context(fmt::format("load certificates from {} (SSL_CERT_FILE)", extra_file));
    }
    return stores.emplace(extra_file, std::move(store)).first->second.get();
}

asio::ssl::context make_tls_context(TlsVerification verification)
{
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
        | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    context.set_verify_mode(verification == TlsVerification::Full ? asio::ssl::verify_peer : asio::ssl::verify_none);
    return context;
}

void check_header(std::string_view name, std::string_view value)
{
    static constexpr std::string_view token_marks = "!#$%&'*+-.^_`|~";
    bool const good_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || token_marks.find(c) != std::string_view::npos;
    });
    if (!good_name)
        throw Error(fmt::format("invalid HTTP header name `{}`", name)).context("builder error");
    // A line break would let a value start a header of its own.
    bool const good_value = std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    if (!good_value)
        throw Error(fmt::format("invalid HTTP header value for `{}`", name)).context("builder error");
}

bool is_redirect(unsigned status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The part of a request that goes on the wire, redirects rewriting it.
struct Outgoing {
    std::string method;
    RequestUrl url;
    Headers headers;
    std::optional<std::string> body;
    std::uint64_t body_limit = response_body_limit;
};

struct Connection {
    asio::any_io_executor executor;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buffer;

    beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }

    void set_deadline(Deadline deadline)
    {
        if (deadline)
            tcp().expires_at(*deadline);
        else
            tcp().expires_never();
    }

    // An idle connection the server closed, or that holds bytes nobody asked for, is dead.
    bool still_open()
    {
        if (buffer.size() != 0)
            return false;
        char byte;
        auto got = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

std::string pool_key(RequestUrl const& url)
{
    return fmt::format("{}://{}:{}", url.scheme == Scheme::Https ? "https" : "http", url.host, url.port);
}

// A failure to reach the server or to get its answer, with what went wrong below.
class SendFailure {
public:
    SendFailure(Error cause, bool before_answer)
        : m_cause(std::move(cause))
        , m_before_answer(before_answer)
    {
    }
    Error const& cause() const { return m_cause; }
    bool before_answer() const { return m_before_answer; }

private:
    Error m_cause;
    bool m_before_answer;
};

Error stream_error(boost::system::error_code const& code)
{
    if (code == beast::error::timeout)
        return Error("operation timed out");
    return io_error(code);
}

std::string size_text(std::uint64_t bytes)
{
    if (bytes % (1024 * 1024) == 0)
        return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0)
        return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

Error body_too_large(std::uint64_t limit)
{
    return Error::format("the answer is larger than {}, the most this request takes", size_text(limit))
        .context("error reading a body from connection");
}

Error handshake_error(boost::system::error_code const& code, SSL* ssl)
{
    if (code == beast::error::timeout)
        return Error("operation timed out");
    auto error = io_error(code);
    auto verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        error = Error(fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify)));
    return std::move(error).context("tls handshake failed");
}

}

struct HttpClient::State {
    HttpClientOptions options;
    std::string extra_certificates;
    std::once_flag tls_built;
    std::optional<asio::ssl::context> tls;
    std::mutex mutex;
    std::multimap<std::string, std::unique_ptr<Connection>> idle;

    // The TLS context and its roots wait for the first https:// request: a
    // client of a plain http:// edge never pays for them. A file of extra
    // certificates that cannot be opened still fails the construction.
    explicit State(HttpClientOptions options_)
        : options(options_)
    {
        if (char const* extra = std::getenv("SSL_CERT_FILE"); extra && *extra) {
            extra_certificates = extra;
            // Opened as every file is read: a FIFO there must not hold every command.
            try {
                open_file_to_read(extra);
            } catch (std::system_error const& failure) {
                throw file_error(failure).context(fmt::format("load certificates from {} (SSL_CERT_FILE)", extra));
            }
        }
    }

    // The context to build a TLS stream on, trusting its roots.
    asio::ssl::context& tls_context()
    {
        std::call_once(tls_built, [this] {
            asio::ssl::context context = make_tls_context(options.tls_verification);
            if (options.tls_verification == TlsVerification::Full)
                SSL_CTX_set1_cert_store(context.native_handle(), shared_trust_store(extra_certificates));
            tls.emplace(std::move(context));
        });
        return *tls;
    }

    std::unique_ptr<Connection> take_idle(std::string const& key, asio::any_io_executor const& executor)
    {
        std::lock_guard lock(mutex);
        auto [first, last] = idle.equal_range(key);
        for (auto it = first; it != last;) {
            if (it->second->executor != executor) {
                ++it;
                continue;
            }
            auto connection = std::move(it->second);
            it = idle.erase(it);
            if (connection->still_open())
                return connection;
        }
        return nullptr;
    }

    void keep_idle(std::string key, std::unique_ptr<Connection> connection)
    {
        std::lock_guard lock(mutex);
        idle.emplace(std::move(key), std::move(connection));
    }
};

namespace {

Task<tcp::resolver::results_type> resolve(RequestUrl const& url, Deadline deadline)
{
    // The resolver has no deadline of its own; a timer cancels it, on one
    // strand with it whatever thread runs the caller.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto resolver = std::make_shared<tcp::resolver>(strand);
    auto timer = std::make_shared<asio::steady_timer>(strand);
    if (deadline) {
        timer->expires_at(*deadline);
        timer->async_wait([resolver](boost::system::error_code code) {
            if (!code)
                resolver->cancel();
        });
    }
    auto [code, results] = co_await resolver->async_resolve(url.host, std::to_string(url.port), as_tuple);
    timer->cancel();
    if (code == asio::error::operation_aborted && deadline && Clock::now() >= *deadline)
        throw SendFailure(Error("operation timed out"), true);
    if (code)
        throw SendFailure(io_error(code).context("dns error"), true);
    co_return results;
}

Task<std::unique_ptr<Connection>> connect(HttpClient::State& state, asio::any_io_executor home, RequestUrl const& url,
    Deadline deadline)
{
    auto connection = std::make_unique<Connection>();
    connection->executor = home;
    auto endpoints = co_await resolve(url, deadline);
    // A stream's deadline timer and its operations must not run on two
    // threads at once: the stream gets a strand of its own.
    auto strand = asio::make_strand(connection->executor);
    if (url.scheme == Scheme::Https)
        connection->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(strand, state.tls_context());
    else
        connection->plain = std::make_unique<beast::tcp_stream>(strand);

    connection->set_deadline(deadline);
    auto [connect_code, endpoint] = co_await connection->tcp().async_connect(endpoints, as_tuple);
    if (connect_code)
        throw SendFailure(stream_error(connect_code).context("tcp connect error"), true);
    connection->tcp().socket().set_option(tcp::no_delay(true));
    if (!connection->secure)
        co_return connection;

    auto* ssl = connection->secure->native_handle();
    // Server name indication carries names only, never address literals.
    if (!url.host_is_ip && !SSL_set_tlsext_host_name(ssl, url.host.c_str()))
        throw SendFailure(Error("set the TLS server name").context("tls handshake failed"), true);
    if (state.options.tls_verification == TlsVerification::Full) {
        auto* parameters = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int const set = url.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(parameters, url.host.c_str())
                                       : X509_VERIFY_PARAM_set1_host(parameters, url.host.c_str(), url.host.size());
        if (!set)
            throw SendFailure(Error("set the expected host name").context("tls handshake failed"), true);
    }
    connection->set_deadline(deadline);
    auto [handshake_code] = co_await connection->secure->async_handshake(asio::ssl::stream_base::client, as_tuple);
    if (handshake_code)
        throw SendFailure(handshake_error(handshake_code, ssl), true);
    co_return connection;
}

http::request<http::string_body> to_message(Outgoing const& outgoing)
{
    http::request<http::string_body> message;
    message.version(11);
    message.method_string(outgoing.method);
    message.target(outgoing.url.target);
    message.set(http::field::host, outgoing.url.host_header);
    if (!outgoing.headers.contains("accept"))
        message.set(http::field::accept, "*/*");
    for (auto const& [name, value] : outgoing.headers)
        message.insert(name, value);
    if (outgoing.body) {
        message.body() = *outgoing.body;
        message.prepare_payload();
    }
    return message;
}

template <typename Stream>
Task<HttpResponse> exchange(Stream& stream, Connection& connection, Outgoing const& outgoing, Deadline deadline,
    bool& reusable)
{
    auto message = to_message(outgoing);
    connection.set_deadline(deadline);
    auto [write_code, written] = co_await http::async_write(stream, message, as_tuple);
    if (write_code)
        throw SendFailure(stream_error(write_code), true);

    http::response_parser<http::string_body> parser;
    parser.header_limit(response_header_limit);
    parser.body_limit(outgoing.body_limit);
    if (outgoing.method == "HEAD")
        parser.skip(true);
    auto [header_code, header_read] = co_await http::async_read_header(stream, connection.buffer, parser, as_tuple);
    // A declared length past the bound fails once the head is read.
    bool too_large = header_code == http::error::body_limit;
    if (header_code && !too_large)
        throw SendFailure(stream_error(header_code), header_read == 0);

    HttpResponse response;
    boost::system::error_code body_code = header_code;
    if (!too_large) {
        if (!parser.content_length() && !parser.is_done() && outgoing.body_limit <= unknown_length_room)
            parser.get().body().reserve(outgoing.body_limit);
        auto [read_code, body_read] = co_await http::async_read(stream, connection.buffer, parser, as_tuple);
        body_code = read_code;
        too_large = body_code == http::error::body_limit;
    }
    if (too_large) {
        response.body_failure = body_too_large(outgoing.body_limit);
        response.body_too_large = true;
    } else if (body_code) {
        response.body_failure = stream_error(body_code).context("error reading a body from connection");
    }
    auto& answer = parser.get();
    response.status = answer.result_int();
    response.reason = std::string(reason_phrase(response.status).value_or("<unknown status code>"));
    for (auto const& field : answer)
        response.headers.add(std::string(field.name_string()), std::string(field.value()));
    response.url = outgoing.url.text;
    response.body = std::move(answer.body());
    reusable = !body_code && answer.keep_alive();
    co_return response;
}

// Whether the server may take the request twice for once (RFC 9110, 9.2.2).
bool is_idempotent(std::string_view method)
{
    for (std::string_view safe : { "GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE" })
        if (method == safe)
            return true;
    return false;
}

Task<HttpResponse> send_once(HttpClient::State& state, asio::any_io_executor home, Outgoing const& outgoing, Deadline deadline)
{
    auto key = pool_key(outgoing.url);
    // A kept connection may have been closed by the server just now; only
    // then is the request tried once more, on a new connection. The request
    // may have reached the server all the same, so only one that it may take
    // twice is sent again; and a time-out is no sign of a closed connection,
    // only of a server slow to answer what it has.
    bool const may_resend = is_idempotent(outgoing.method);
    for (int attempt = 0;; ++attempt) {
        auto connection = attempt == 0 ? state.take_idle(key, home) : nullptr;
        bool const reused = connection != nullptr;
        try {
            if (!connection)
                connection = co_await connect(state, home, outgoing.url, deadline);
            bool reusable = false;
            // Each co_await stands alone: g++ 12 mishandles co_await in both arms of ?:.
            HttpResponse response;
            if (connection->secure)
                response = co_await exchange(*connection->secure, *connection, outgoing, deadline, reusable);
            else
                response = co_await exchange(*connection->plain, *connection, outgoing, deadline, reusable);
            if (reusable) {
                connection->tcp().expires_never();
                state.keep_idle(key, std::move(connection));
            }
            co_return response;
        } catch (SendFailure const& failure) {
            bool const timed_out = deadline && Clock::now() >= *deadline;
            if (!(reused && failure.before_answer() && may_resend && !timed_out))
                throw;
        }
    }
}

}

std::string HttpResponse::status_text() const
{
    return vorla::core::status_text(status);
}

std::string const& HttpResponse::read_body() const
{
    if (body_failure)
        throw *body_failure;
    return body;
}

void HttpResponse::check_status() const
{
    if (status >= 400 && status <= 499)
        throw Error::format("HTTP status client error ({}) for url ({})", status_text(), url);
    if (status >= 500 && status <= 599)
        throw Error::format("HTTP status server error ({}) for url ({})", status_text(), url);
}

HttpClient::HttpClient(HttpClientOptions options)
    : m_state(std::make_shared<State>(options))
{
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

namespace {

// home is the caller's executor: connections are kept for callers on the same one.
Task<HttpResponse> send_following_redirects(std::shared_ptr<HttpClient::State> state, asio::any_io_executor home,
    HttpRequest request)
{
    Deadline deadline;
    if (state->options.timeout)
        deadline = Clock::now() + *state->options.timeout;
    if (request.deadline && (!deadline || *request.deadline < *deadline))
        deadline = request.deadline;

    for (auto const& [name, value] : request.headers)
        check_header(name, value);
    Outgoing outgoing { std::move(request.method), parse_request_url(request.url, request.query), std::move(request.headers),
        std::move(request.body), request.body_limit.value_or(response_body_limit) };
    if (outgoing.method.empty() || !std::all_of(outgoing.method.begin(), outgoing.method.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
        throw Error(fmt::format("invalid HTTP method `{}`", outgoing.method)).context("builder error");

    for (int redirects = 0;; ++redirects) {
        HttpResponse response;
        try {
            response = co_await send_once(*state, home, outgoing, deadline);
        } catch (SendFailure const& failure) {
            throw Error(failure.cause()).context(fmt::format("error sending request for url ({})", outgoing.url.text));
        }
        auto location = response.headers.get("location");
        if (!is_redirect(response.status) || !location)
            co_return response;
        std::optional<RequestUrl> next;
        try {
            next = resolve_redirect(outgoing.url, *location);
        } catch (Error const&) {
            co_return response; // a location we cannot follow is the answer itself
        }
        if (redirects == redirect_limit)
            throw Error("too many redirects").context(fmt::format("error following redirect for url ({})", outgoing.url.text));

        if (response.status == 301 || response.status == 302 || response.status == 303) {
            if (outgoing.method != "GET" && outgoing.method != "HEAD")
                outgoing.method = "GET";
            outgoing.body.reset();
            outgoing.headers.remove("content-type");
            outgoing.headers.remove("content-length");
            outgoing.headers.remove("transfer-encoding");
        }
        // Credentials are for the origin they were given for.
        if (!next->same_origin(outgoing.url)) {
            outgoing.headers.remove("authorization");
            outgoing.headers.remove("proxy-authorization");
            outgoing.headers.remove("cookie");
        }
        outgoing.url = std::move(*next);
    }
}

}

Task<HttpResponse> HttpClient::request(HttpRequest request)
{
    // Beast runs a stream's deadline handlers on the executor of the
    // operation's caller, so the whole exchange runs on one strand.
    auto home = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(
        asio::make_strand(home), send_following_redirects(m_state, home, std::move(request)), asio::use_awaitable);
}

}
