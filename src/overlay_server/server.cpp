#include "overlay_server/server.hpp"

#include "overlay_server/origin_gate.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/runtime_clients.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vanto::overlay {

struct OverlayServer::Shared {
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayOwnState> own_state;
    std::atomic<std::size_t> fallback_counter { 0 };
    std::atomic<int> listen_fd { -1 };
    std::thread listener;
    std::atomic<bool> stopping { false };
    std::mutex threads_mutex;
    std::condition_variable threads_done;
    int running_threads = 0;

    std::atomic<std::size_t>& counter()
    {
        return context.state.active_connections ? *context.state.active_connections : fallback_counter;
    }
};

namespace {

struct Addresses {
    std::string remote_addr = "unknown";
    std::string remote_ip = "unknown";
    std::string local_addr;
};

std::optional<std::pair<std::string, std::string>> address_text(sockaddr_storage const& address)
{
    char buffer[INET6_ADDRSTRLEN] {};
    if (address.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
        return std::pair { std::string(buffer), fmt::format("{}:{}", buffer, ntohs(v4.sin_port)) };
    }
    if (address.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
        return std::pair { std::string(buffer), fmt::format("[{}]:{}", buffer, ntohs(v6.sin6_port)) };
    }
    return std::nullopt;
}

Addresses connection_addresses(int socket_fd, std::uint16_t port)
{
    Addresses addresses;
    addresses.local_addr = fmt::format("127.0.0.1:{}", port);
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getpeername(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if (auto text = address_text(address)) {
            addresses.remote_ip = text->first;
            addresses.remote_addr = text->second;
        }
    }
    length = sizeof address;
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if (auto text = address_text(address))
            addresses.local_addr = text->second;
    }
    return addresses;
}

std::vector<std::string> asset_candidates(std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    path = path.substr(0, path.find('?'));
    while (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.empty())
        return { "index.html" };
    auto separator = path.find_last_of("/\\");
    auto segment = separator == std::string_view::npos ? path : path.substr(separator + 1);
    auto dot = segment.find('.', 1);
    if (!segment.empty() && dot != std::string_view::npos)
        return { std::string(path) };
    return { std::string(path), std::string(path) + ".html", std::string(path) + "/index.html" };
}

OverlayResponse asset_fallback(OverlayContext const& context, OverlayRequest const& request)
{
    if (context.services.assets.resolve_asset) {
        for (auto const& candidate : asset_candidates(request.path)) {
            if (auto asset = context.services.assets.resolve_asset(candidate)) {
                OverlayResponse response;
                response.content_type = std::move(asset->content_type);
                response.body = std::move(asset->bytes);
                response.reason = "OK";
                response.status = 200;
                return response;
            }
        }
    }
    return json_response(404, "Not Found", Json { { "error", "asset-not-found" }, { "path", request.path }, { "target", request.target } });
}

OverlayResponse answer_request(OverlayContext const& context, OverlayRequest const& request)
{
    auto outcome = overlay_router(context, request);
    if (outcome.response)
        return std::move(*outcome.response);
    bool api_path = request.path.starts_with("/api/");
    // A failed operation under /api/ answers JSON, never the index page, so that pages
    // calling the API can tell a failure from data.
    if (outcome.failure && api_path)
        return error_reply(500, *outcome.failure);
    if (request.method == "GET" && request.path.starts_with("/overlay/package/") && context.services.cloud.serve_package_page) {
        if (auto page = context.services.cloud.serve_package_page(request))
            return std::move(*page);
    }
    if (api_path)
        return json_response(404, "Not Found", Json { { "error", "asset-not-found" }, { "path", request.path }, { "target", request.target } });
    return asset_fallback(context, request);
}

bool transient_accept_error(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EMFILE || error == ENFILE
        || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

void set_overlay_server_status(OverlayContext const& context, bool running, std::string last_error)
{
    if (!context.state.overlay_server_status)
        return;
    if (auto status = context.state.overlay_server_status->lock()) {
        (*status)->running = running;
        (*status)->last_error = std::move(last_error);
    }
}

}

std::uint16_t overlay_port_from_environment()
{
    char const* text = std::getenv("VANTO_OVERLAY_PORT");
    if (!text)
        return OVERLAY_PORT;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 65535)
        return OVERLAY_PORT;
    return static_cast<std::uint16_t>(value);
}

void send_busy_reply(int socket_fd)
{
    write_http_response(socket_fd, "GET", json_response(503, "Service Unavailable", Json { { "error", "overlay-server-busy" } }),
        std::chrono::milliseconds(1000));
    ::shutdown(socket_fd, SHUT_WR);
}

void handle_overlay_connection(OverlayContext const& context, int socket_fd, OverlayServerOptions const& options)
{
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }
    } close_on_exit { socket_fd };
    // Every reply is written whole and then the connection closes: nothing to gain from
    // delaying small segments.
    int no_delay = 1;
    ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    auto addresses = connection_addresses(socket_fd, context.port);
    auto request = read_overlay_request(socket_fd, options.read_limits);
    if (!request)
        return;
    if (!request_allowed(*request, context.port)) {
        write_http_response(socket_fd, request->method, error_reply(403, "origin-not-allowed"), options.write_timeout);
        return;
    }
    record_runtime_client(context, *request, addresses.remote_ip, addresses.remote_addr, addresses.local_addr);
    OverlayResponse response;
    try {
        response = answer_request(context, *request);
    } catch (std::exception const& error) {
        // An operation that threw is a failed operation like any other.
        response = request->path.starts_with("/api/") ? error_reply(500, error.what()) : asset_fallback(context, *request);
    }
    write_http_response(socket_fd, request->method, response, options.write_timeout);
}

namespace {

// A refused connection after its busy reply and half-close: read and dropped until the peer
// closes or the drain time ends, so that the peer sees the reply rather than a reset. The
// listener drains them between accepts instead of waiting on each.
struct Draining {
    int fd;
    std::chrono::steady_clock::time_point deadline;
};

constexpr std::size_t MAX_DRAINING = 256;

void close_draining(std::vector<Draining>& draining, std::size_t index)
{
    ::close(draining[index].fd);
    draining.erase(draining.begin() + static_cast<std::ptrdiff_t>(index));
}

void refuse(OverlayServer::Shared& shared, std::vector<Draining>& draining, int socket_fd)
{
    send_busy_reply(socket_fd);
    if (draining.size() >= MAX_DRAINING)
        close_draining(draining, 0);
    draining.push_back({ socket_fd, std::chrono::steady_clock::now() + shared.options.busy_drain });
}

}

void overlay_connection_thread(std::shared_ptr<OverlayServer::Shared> shared_pointer, int socket_fd)
{
    auto& shared = *shared_pointer;
    // The slot is given back on every way out, so that none is ever lost.
    struct Release {
        OverlayServer::Shared& shared;
        ~Release()
        {
            shared.counter().fetch_sub(1);
            std::lock_guard lock(shared.threads_mutex);
            --shared.running_threads;
            shared.threads_done.notify_all();
        }
    } release { shared };
    try {
        handle_overlay_connection(shared.context, socket_fd, shared.options);
    } catch (...) {
        // The connection is closed by its handling on every way out.
    }
}

void overlay_server_listener(std::shared_ptr<OverlayServer::Shared> shared_pointer)
{
    auto& shared = *shared_pointer;
    auto backoff = std::chrono::milliseconds(10);
    std::vector<Draining> draining;
    std::vector<pollfd> watched;
    while (true) {
        auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        watched.assign(1, pollfd { shared.listen_fd, POLLIN, 0 });
        for (auto const& entry : draining) {
            watched.push_back(pollfd { entry.fd, POLLIN, 0 });
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.deadline - now).count();
            timeout = timeout < 0 ? static_cast<int>(std::max<std::int64_t>(left, 0)) : std::min(timeout, static_cast<int>(std::max<std::int64_t>(left, 0)));
        }
        int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready < 0 && errno != EINTR)
            ready = 0;
        now = std::chrono::steady_clock::now();
        for (std::size_t i = draining.size(); i-- > 0;) {
            bool finished = now >= draining[i].deadline;
            if (watched[i + 1].revents != 0) {
                char sink[4096];
                while (true) {
                    auto got = ::recv(draining[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                    if (got > 0)
                        continue;
                    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                        finished = true;
                    break;
                }
            }
            if (finished)
                close_draining(draining, i);
        }
        if (shared.stopping.load())
            break;
        if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;

        int socket_fd = ::accept4(shared.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket_fd < 0) {
            int error = errno;
            if (shared.stopping.load())
                break;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (transient_accept_error(error)) {
                // Out of descriptors or buffers: the server stays up and tries again after
                // a short pause.
                std::this_thread::sleep_for(backoff);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            std::string text = std::strerror(error);
            shared.context.log("incoming failed: " + text);
            set_overlay_server_status(shared.context, false, text);
            // Closed so that newcomers are refused by the system instead of waiting.
            if (int fd = shared.listen_fd.exchange(-1); fd >= 0)
                ::close(fd);
            break;
        }
        backoff = std::chrono::milliseconds(10);
        auto& counter = shared.counter();
        if (counter.fetch_add(1) + 1 > shared.options.max_connections) {
            counter.fetch_sub(1);
            refuse(shared, draining, socket_fd);
            continue;
        }
        {
            std::lock_guard lock(shared.threads_mutex);
            ++shared.running_threads;
        }
        try {
            std::thread(overlay_connection_thread, shared_pointer, socket_fd).detach();
        } catch (std::system_error const&) {
            // No thread to be had: the newcomer is refused like one beyond the cap.
            counter.fetch_sub(1);
            {
                std::lock_guard lock(shared.threads_mutex);
                --shared.running_threads;
            }
            refuse(shared, draining, socket_fd);
        }
    }
    for (auto const& entry : draining)
        ::close(entry.fd);
}

OverlayServer::OverlayServer(OverlayContext context, OverlayServerOptions options)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->context = std::move(context);
    m_shared->options = std::move(options);
    auto& state = m_shared->context.state;
    if (!state.runtime_clients && !state.dock_audio_leases && !state.overlay_server_status && !state.active_connections) {
        m_shared->own_state = std::make_unique<OverlayOwnState>();
        state = m_shared->own_state->refs();
    }
    m_shared->context.port = m_shared->options.port;
}

OverlayServer::~OverlayServer()
{
    stop();
}

std::uint16_t OverlayServer::port() const
{
    return m_shared->context.port;
}

OverlayContext const& OverlayServer::context() const
{
    return m_shared->context;
}

Result<void> OverlayServer::start()
{
    auto& shared = *m_shared;
    auto& context = shared.context;
    context.log("starting overlay server");
    auto bind_failed = [&](int error) -> Result<void> {
        std::string text = std::strerror(error);
        context.log("bind failed: " + text);
        set_overlay_server_status(context, false, text);
        if (int fd = shared.listen_fd.exchange(-1); fd >= 0)
            ::close(fd);
        return fail_message(text);
    };
    shared.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (shared.listen_fd < 0)
        return bind_failed(errno);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(shared.options.port);
    if (inet_pton(AF_INET, shared.options.bind_address.c_str(), &address.sin_addr) != 1)
        return bind_failed(EINVAL);
    // The server closes every connection itself, so each reply leaves a TIME_WAIT entry on
    // the port; without SO_REUSEADDR a restart while sources are polling could not bind for
    // a minute. On Linux this still refuses a second live listener on the same port.
    int reuse = 1;
    if (::setsockopt(shared.listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return bind_failed(errno);
    if (::bind(shared.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return bind_failed(errno);
    if (::listen(shared.listen_fd, 128) != 0)
        return bind_failed(errno);
    socklen_t length = sizeof address;
    getsockname(shared.listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    context.port = ntohs(address.sin_port);
    context.log(fmt::format("listening on {}:{}", shared.options.bind_address, context.port));
    set_overlay_server_status(context, true, {});

    shared.listener = std::thread([shared_pointer = m_shared] { overlay_server_listener(shared_pointer); });
    return {};
}

void OverlayServer::stop()
{
    auto& shared = *m_shared;
    if (shared.stopping.exchange(true))
        return;
    if (int fd = shared.listen_fd.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (shared.listener.joinable())
        shared.listener.join();
    if (int fd = shared.listen_fd.exchange(-1); fd >= 0)
        ::close(fd);
    std::unique_lock lock(shared.threads_mutex);
    shared.threads_done.wait_for(lock, std::chrono::seconds(15), [&] { return shared.running_threads == 0; });
}

}
