/*
 * Drives a userspace WireGuard daemon over its Unix stream socket in line-based key=value text.
 * uapi_set_request turns a DeviceConfig into a set request, parse_uapi_get turns a get answer into
 * a Device, and read_answer reads one reply up to its blank line and turns a nonzero errno= line
 * into an Error. UapiDriver owns one connected descriptor and closes it when destroyed; each of
 * its calls writes one request and reads that request's whole answer before returning, so requests
 * on one socket never overlap.
 */
#include "vorla-wg/driver/uapi_driver.hpp"

#include "vorla-wg/interface_name.hpp"

#include <vorla-core/error.hpp>

#include <sodium.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace vorla::wg {

std::filesystem::path uapi_socket_path(std::string const& name)
{
    check_interface_name(name);
    return std::filesystem::path("/var/run/wireguard") / (name + ".sock");
}

int connect_uapi_socket(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte of sun_path zero, so a path too long for it is cut
    // short but stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw core::Error::from_io(errno).context("open userspace API socket");
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // close may change errno, so the connect error is saved and put back for the caller to read
    // after the -1.
    int const error = errno;
    close(fd);
    errno = error;
    return -1;
}

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// High nibble first, lowercase: byte 0x3a gives "3a", so a 32-byte key gives 64 characters.
std::string to_hex(Key const& key)
{
    std::string text;
    for (auto byte : key) {
        text += hex_digits[byte >> 4];
        text += hex_digits[byte & 0xf];
    }
    return text;
}

core::Error protocol_error(std::string_view line)
{
    return core::Error::format("malformed line \"{}\"", std::string(line)).context("userspace API answer");
}

Key from_hex(std::string_view text, std::string_view line)
{
    Key key;
    if (text.size() != 64)
        throw protocol_error(line);
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned value = 0;
        // Each pair of characters is parsed in base 16; the end check rejects a pair of which only
        // the first character is a digit.
        auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
        if (error != std::errc() || end != text.data() + 2 * i + 2)
            throw protocol_error(line);
        key[i] = static_cast<std::uint8_t>(value);
    }
    return key;
}

template <typename T>
T number(std::string_view text, std::string_view line)
{
    T value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, trailing characters and values out of T's range all throw, naming the whole
    // line.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw protocol_error(line);
    return value;
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        // A write may take only part of the text or be interrupted; the loop retries and drops
        // what was already written.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw core::Error::from_io(errno).context("write to userspace API socket");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one answer, which ends with a blank line, and checks its errno=
// line; returns what came before that line.
std::string read_answer(int fd)
{
    // Read straight into the answer, in pieces large enough that a hub of
    // thousands of peers takes tens of reads, not thousands.
    constexpr std::size_t piece = 64 * 1024;
    std::string answer;
    std::size_t filled = 0;
    // Stops once the bytes read end in a blank line, or when the whole answer is a single newline;
    // each pass grows the buffer by one piece and reads into its tail.
    while (!(filled >= 2 && std::string_view(answer.data(), filled).ends_with("\n\n"))
        && !(filled == 1 && answer[0] == '\n')) {
        answer.resize(filled + piece);
        ssize_t n = read(fd, answer.data() + filled, piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw core::Error::from_io(errno).context("read from userspace API socket");
        if (n == 0)
            throw core::Error("userspace API socket closed before the answer ended");
        filled += static_cast<std::size_t>(n);
    }
    answer.resize(filled);
    answer.pop_back(); // the blank line
    // Searching from size-2 skips the newline that ends the last line: for the text a=1, newline,
    // errno=0, newline, start is 4 and last is errno=0.
    auto start = answer.rfind('\n', answer.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view last(answer.data() + start, answer.size() - 1 - start);
    if (!last.starts_with("errno="))
        throw protocol_error(last);
    int code = number<int>(last.substr(6), last);
    // wireguard-go answers a negative errno (errno=-98 for a port in use).
    if (code == std::numeric_limits<int>::min())
        throw protocol_error(last);
    if (code != 0)
        throw core::Error::from_io(code < 0 ? -code : code);
    // What is returned is the lines before errno=, each still ending in a newline.
    answer.resize(start);
    return answer;
}

}

// Takes ownership of a connected descriptor such as connect_uapi_socket returns; the destructor
// closes it.
UapiDriver::UapiDriver(int socket_fd)
    : m_fd(socket_fd)
{
}

UapiDriver::~UapiDriver()
{
    close(m_fd);
}

std::string uapi_set_request(DeviceConfig const& config)
{
    std::string text = "set=1\n";
    if (config.private_key)
        text += "private_key=" + to_hex(*config.private_key) + "\n";
    if (config.listen_port)
        text += fmt::format("listen_port={}\n", *config.listen_port);
    // replace_peers comes before every peer so the listed peers replace the device's; a removed
    // peer gets only remove=true after its public_key line, and replace_allowed_ips precedes that
    // peer's allowed_ip lines so the list replaces rather than adds.
    if (config.peer_set == PeerSet::Replace)
        text += "replace_peers=true\n";
    for (auto const& peer : config.peers) {
        text += "public_key=" + to_hex(peer.public_key) + "\n";
        if (peer.action == PeerAction::Remove) {
            text += "remove=true\n";
            continue;
        }
        if (peer.endpoint)
            text += "endpoint=" + to_string(*peer.endpoint) + "\n";
        if (peer.keepalive)
            text += fmt::format("persistent_keepalive_interval={}\n", *peer.keepalive);
        if (peer.allowed_ips_mode == AllowedIps::Replace)
            text += "replace_allowed_ips=true\n";
        for (auto const& cidr : peer.allowed_ips)
            text += "allowed_ip=" + to_string(cidr) + "\n";
    }
    return text + "\n";
}

Device parse_uapi_get(std::string const& name, std::string_view answer)
{
    Device device;
    device.name = name;
    // Lines before the first public_key describe the device; later ones belong to the peer added
    // last. peer is reset at each emplace_back, so it never points into storage that a
    // reallocation left behind.
    PeerInfo* peer = nullptr;
    while (!answer.empty()) {
        auto end = answer.find('\n');
        std::string_view line = answer.substr(0, end);
        answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            throw protocol_error(line);
        auto key = line.substr(0, equals);
        auto value = line.substr(equals + 1);

        if (key == "public_key") {
            peer = &device.peers.emplace_back();
            peer->public_key = from_hex(value, line);
        } else if (key == "listen_port" && !peer) {
            device.listen_port = number<std::uint16_t>(value, line);
        } else if (key == "private_key" && !peer) {
            // The daemon tells its private key only; what it holds is told by
            // the public half, as the kernel reports it.
            Key private_key = from_hex(value, line);
            device.public_key = public_key_of(private_key);
            sodium_memzero(private_key.data(), private_key.size());
        } else if (!peer) {
            // fwmark: the device's own setting, not needed.
        } else if (key == "endpoint") {
            // An endpoint or allowed_ip that does not parse becomes a protocol error naming the
            // whole line.
            try {
                peer->endpoint = resolve_endpoint(value);
            } catch (core::Error const&) {
                throw protocol_error(line);
            }
        } else if (key == "persistent_keepalive_interval") {
            peer->keepalive = number<std::uint16_t>(value, line);
        } else if (key == "last_handshake_time_sec") {
            peer->last_handshake.seconds = number<std::int64_t>(value, line);
        } else if (key == "last_handshake_time_nsec") {
            peer->last_handshake.nanoseconds = number<std::int64_t>(value, line);
        } else if (key == "rx_bytes") {
            peer->rx_bytes = number<std::uint64_t>(value, line);
        } else if (key == "tx_bytes") {
            peer->tx_bytes = number<std::uint64_t>(value, line);
        } else if (key == "allowed_ip") {
            try {
                peer->allowed_ips.push_back(parse_cidr(value));
            } catch (core::Error const&) {
                throw protocol_error(line);
            }
        }
        // Other keys (preshared_key, protocol_version) are not needed.
    }
    return device;
}

void UapiDriver::set_device(DeviceConfig const& config)
{
    write_all(m_fd, uapi_set_request(config));
    // A set answer carries no data; reading it still consumes the reply and throws on a nonzero
    // errno.
    read_answer(m_fd);
}

Device UapiDriver::get_device(std::string const& name)
{
    // The blank line ends the get request.
    write_all(m_fd, "get=1\n\n");
    return parse_uapi_get(name, read_answer(m_fd));
}

}
