#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

// A plain HTTP/1.1 client over loopback sockets for the suites that talk to the overlay
// server: one request per connection, read until the server closes.
namespace vanto::test_support {

inline int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_text(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // A short send is normal, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
        // peer into a failed call instead of a SIGPIPE that would end the test process.
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the server sends until it closes (or 10 s pass).
inline std::string read_until_closed(int fd)
{
    using namespace std::chrono_literals;
    std::string received;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched { fd, POLLIN, 0 };
        // Waiting in slices of 200 ms lets a silent server still meet the deadline check above.
        if (::poll(&watched, 1, 200) <= 0)
            continue;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

// The whole response to one request, or the empty text when the connection fails.
inline std::string http_exchange(std::uint16_t port, std::string const& request)
{
    int fd = connect_to(port);
    if (fd < 0)
        return {};
    send_text(fd, request);
    auto response = read_until_closed(fd);
    ::close(fd);
    return response;
}

// Each header line in `extra` must end in CR LF, as the blank line that ends the head follows it
// directly.
inline std::string http_get(std::uint16_t port, std::string const& target, std::string const& extra = {})
{
    return http_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port, extra));
}

inline std::string http_post(std::uint16_t port, std::string const& target, std::string const& body)
{
    return http_exchange(port,
        fmt::format(
            "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            target, port, body.size(), body));
}

inline std::string response_body(std::string const& response)
{
    // In "HTTP/1.1 200 OK\r\n\r\nhi" the separator is found at 15, so the body starts at 19.
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

inline std::string response_status_line(std::string const& response)
{
    // Without a CR LF, find gives npos and the whole text is returned.
    return response.substr(0, response.find("\r\n"));
}

}
