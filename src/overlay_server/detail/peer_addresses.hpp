#pragma once

#include <string>
#include <sys/socket.h>

namespace vanto::overlay::detail {

// The addresses a connection's requests are recorded under (the runtime clients list).
struct PeerAddresses {
    std::string remote_addr = "unknown";
    std::string remote_ip = "unknown";
    std::string local_addr;
};

// `fixed_local_addr` is the server's own address when it listens on one; empty when it
// listens on all of them, and the socket is asked.
PeerAddresses peer_addresses(int socket_fd, sockaddr_storage const& peer, std::string const& fixed_local_addr);

}
