#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

// A plain HTTP/1.1 client over a raw loopback socket: the tests see the server's bytes exactly
// as they leave it, and can send requests no HTTP library would write.
namespace vanto::test_support {

// A loopback port held for this test process, for programs that are told their port before
// they start. A port that was only free a moment ago was now and then taken in between by
// another test's outgoing connection, and the program then could not listen. The port stays
// bound here, not listening: the kernel gives it to no bind to port 0 and to no outgoing
// connection, while a program told the port still listens on it, as a listener with
// SO_REUSEADDR (the overlay server, WebKit's inspector) may bind beside a socket that only
// holds the port. The newest holds are kept, so that a process asking without end keeps a
// bounded number of descriptors.
inline std::uint16_t reserved_loopback_port()
{
    constexpr std::size_t KEPT_RESERVATIONS = 64;
    static std::mutex held_mutex;
    static std::deque<int> held;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::lock_guard lock(held_mutex);
    held.push_back(fd);
    if (held.size() > KEPT_RESERVATIONS) {
        ::close(held.front());
        held.pop_front();
    }
    return ntohs(address.sin_port);
}

// A connected socket to 127.0.0.1:port, or -1. A receive buffer size, when given, is set
// before connecting, so that the window the peer sees is that small from the start.
inline int connect_to(std::uint16_t port, int receive_buffer_bytes = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer_bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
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
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the server sends until it closes, or until `limit` has passed.
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::string received;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched { fd, POLLIN, 0 };
        if (::poll(&watched, 1, 200) <= 0)
            continue;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

// Sends `request` as it is and answers every byte of the reply; empty when nobody listens.
inline std::string http_exchange(
    std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    int fd = connect_to(port);
    if (fd < 0)
        return {};
    send_text(fd, request);
    auto response = read_until_closed(fd, limit);
    ::close(fd);
    return response;
}

// A GET with the loopback Host header the server admits and `extra_headers` (each ending in
// CR LF).
inline std::string http_get(std::uint16_t port, std::string_view target, std::string_view extra_headers = {},
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"
        + std::string(extra_headers) + "\r\n";
    return http_exchange(port, request, limit);
}

// A POST of a JSON body with the loopback Host header the server admits.
inline std::string http_post(std::uint16_t port, std::string_view target, std::string_view body)
{
    auto request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
        + std::string(body);
    return http_exchange(port, request);
}

inline std::string status_line(std::string const& response) { return response.substr(0, response.find("\r\n")); }

inline std::string body_of(std::string const& response)
{
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// The status code, head and body of a whole response; nothing when it has no complete head.
inline std::optional<HttpReply> parse_http_reply(std::string const& response)
{
    auto split = response.find("\r\n\r\n");
    if (split == std::string::npos || response.size() < 12 || !response.starts_with("HTTP/1.1 "))
        return std::nullopt;
    HttpReply reply;
    reply.status = std::stoi(response.substr(9, 3));
    reply.head = response.substr(0, split);
    reply.body = response.substr(split + 4);
    return reply;
}

}
