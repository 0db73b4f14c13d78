#pragma once

// One keep-alive HTTP/1.1 connection to a loopback edge, over plain sockets
// so that every request can carry its own deadline.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::fleet {

struct Reply {
    int status = 0;
    std::string body;
};

class HttpConnection {
public:
    HttpConnection(std::string host, unsigned short port);
    ~HttpConnection();
    HttpConnection(HttpConnection const&) = delete;
    HttpConnection& operator=(HttpConnection const&) = delete;

    // Sends one request, connecting first when needed. Absent when the
    // connection failed or the deadline passed; the connection is then closed
    // and the next request opens a new one.
    std::optional<Reply> request(std::string_view method, std::string_view target, std::string_view bearer,
        std::string_view body, std::chrono::milliseconds timeout);

private:
    bool connect_before(std::chrono::steady_clock::time_point deadline);
    bool send_all(std::string_view data, std::chrono::steady_clock::time_point deadline);
    std::optional<Reply> read_reply(std::chrono::steady_clock::time_point deadline, bool& keep_open);
    bool wait_for(short events, std::chrono::steady_clock::time_point deadline);
    void close();

    std::string m_host;
    unsigned short m_port;
    int m_fd = -1;
    std::string m_pending;
};

}
