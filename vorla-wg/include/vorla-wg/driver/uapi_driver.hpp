#pragma once

#include "vorla-wg/driver/driver.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vorla::wg {

// Where a userspace implementation listens for this interface:
// /var/run/wireguard/<name>.sock. Refuses a name that check_interface_name
// refuses.
std::filesystem::path uapi_socket_path(std::string const& name);

// A stream socket connected to the API socket at path, or -1 with errno
// telling why the connection failed; a socket that cannot be made throws.
int connect_uapi_socket(std::filesystem::path const& path);

// Speaks the cross-platform get=1 / set=1 text protocol over a connected
// API socket (keys in hex, an errno= line closing each answer).
class UapiDriver final : public WgDriver {
public:
    explicit UapiDriver(int socket_fd);
    ~UapiDriver() override;
    UapiDriver(UapiDriver const&) = delete;
    UapiDriver& operator=(UapiDriver const&) = delete;

    void set_device(DeviceConfig const& config) override;
    Device get_device(std::string const& name) override;

private:
    int m_fd;
};

// The request text of a set operation, closed by its blank line.
std::string uapi_set_request(DeviceConfig const& config);
// The peers of a get answer (its errno= line already checked and removed).
Device parse_uapi_get(std::string const& name, std::string_view answer);

}
