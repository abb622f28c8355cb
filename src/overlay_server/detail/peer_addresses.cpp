/*
 * Turns the socket addresses of a connection into text: the peer's from what accept filled in, the
 * local one from the server's fixed address or, failing that, from the socket itself. No failure
 * is reported; a part that cannot be found keeps its default.
 */
#include "overlay_server/detail/peer_addresses.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <optional>
#include <utility>

namespace vanto::overlay::detail {

namespace {

// Gives the IP alone, then the IP with its port; nothing for a family other than IPv4 or IPv6.
std::optional<std::pair<std::string, std::string>> address_text(sockaddr_storage const& address)
{
    // Sized for the longest IPv6 text, which leaves room for IPv4 too.
    char buffer[INET6_ADDRSTRLEN] {};
    if (address.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
        // Ports are stored in network byte order: the bytes 0x1F 0x90 must read as 8080 on any
        // host.
        return std::pair { std::string(buffer), fmt::format("{}:{}", buffer, ntohs(v4.sin_port)) };
    }
    if (address.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
        // The brackets keep the port apart from the colons of the address.
        return std::pair { std::string(buffer), fmt::format("[{}]:{}", buffer, ntohs(v6.sin6_port)) };
    }
    return std::nullopt;
}

}

PeerAddresses peer_addresses(int socket_fd, sockaddr_storage const& peer, std::string const& fixed_local_addr)
{
    PeerAddresses addresses;
    if (auto text = address_text(peer)) {
        addresses.remote_ip = text->first;
        addresses.remote_addr = text->second;
    }
    // A known address saves a system call for each connection.
    if (!fixed_local_addr.empty()) {
        addresses.local_addr = fixed_local_addr;
        return addresses;
    }
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    // On failure local_addr stays empty, not "unknown" as the remote fields do.
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (auto text = address_text(local))
            addresses.local_addr = text->second;
    }
    return addresses;
}

}
