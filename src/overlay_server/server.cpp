#include "overlay_server/server.hpp"

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"
#include "overlay_server/origin_gate.hpp"
#include "overlay_server/reply_cache.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/runtime_clients.hpp"
#include "overlay_server/worker_pool.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <list>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vanto::overlay {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// Sockets are accepted and read by event loops, one thread each and one per core up to a
// few. Quick requests are answered by the loop that read them; the rest go to a pool of
// persistent workers, so that an answer that waits (a download, a child process) never
// holds up the other connections, and no thread is started per connection.
namespace {

int io_thread_count() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2U, 8U)); }

class Connection;

}

struct OverlayServer::Shared {
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayOwnState> own_state;
    std::atomic<std::size_t> fallback_counter { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<bool> started { false };
    // Connections that hold a slot and have not finished; stop() waits for them.
    std::mutex connections_mutex;
    std::condition_variable connections_done;
    int open_connections = 0;
    // Connections still reading their request, in the order they began to wait: when every
    // slot is taken, the first of them that is still reading gives its slot to a newcomer.
    std::mutex reading_mutex;
    std::list<std::weak_ptr<Connection>> reading;
    std::atomic<int> draining { 0 };
    ReplyCache replies;
    WorkerPool workers;
    // Declared after everything the connections touch, so that connections still queued
    // when they go away find those members alive. Each loop runs on one thread of its own
    // with a listening socket of its own on the shared port: the system spreads new
    // connections over the loops, and a connection stays on the loop that accepted it, so
    // its handlers never run at once and no connection is handed from one thread to
    // another. A single acceptor passing connections on cost a cross-thread wake per
    // request, the largest share of a small reply's time.
    struct Loop {
        asio::io_context io { 1 };
        // Makes the loop's reactor now, with its own descriptors, rather than at its first
        // connection, which may come when the process has run out of descriptors.
        asio::steady_timer reactor_made { io };
        Tcp::acceptor acceptor { io };
        asio::steady_timer accept_pause { io };
        std::chrono::milliseconds backoff { 10 };
    };
    std::vector<std::unique_ptr<Loop>> loops = make_loops();
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    // The local address of every connection when the server listens on one address; empty
    // when it listens on all of them, and each connection asks.
    std::string fixed_local_addr;
    std::vector<std::thread> io_threads;

    static std::vector<std::unique_ptr<Loop>> make_loops()
    {
        std::vector<std::unique_ptr<Loop>> made;
        for (int i = 0, count = io_thread_count(); i < count; ++i)
            made.push_back(std::make_unique<Loop>());
        return made;
    }

    Shared()
        : workers(worker_options(this))
    {
    }

    static WorkerPool::Options worker_options(Shared* shared)
    {
        WorkerPool::Options options;
        options.log = [shared](std::string const& line) { shared->context.log(line); };
        return options;
    }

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

Addresses connection_addresses(int socket_fd, sockaddr_storage const& peer, std::string const& fixed_local_addr)
{
    Addresses addresses;
    if (auto text = address_text(peer)) {
        addresses.remote_ip = text->first;
        addresses.remote_addr = text->second;
    }
    if (!fixed_local_addr.empty()) {
        addresses.local_addr = fixed_local_addr;
        return addresses;
    }
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (auto text = address_text(local))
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

// The application's own pages (dashboard, dock, dock dialog) drive clear, connect and
// queue actions; no other site may frame them. Overlay and package pages stay loadable
// anywhere, as broadcasting software loads them.
constexpr std::string_view APPLICATION_PAGES[] = {
    "tiktok",
    "dashboard",
    "dashboard/studio",
    "overlays",
    "dock-control",
    "dock-dialog",
    "overlay/dock/chat",
};

// The key an asset table would look a candidate up by: decoded once more, as the resolver
// does, with empty and "." segments dropped and either slash separating them. Used only
// when the resolver does not say which asset it served.
std::string canonical_asset_key(std::string_view candidate)
{
    auto decoded = percent_decode(candidate);
    std::string key;
    std::size_t start = 0;
    while (start <= decoded.size()) {
        auto end = decoded.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = decoded.size();
        auto segment = std::string_view(decoded).substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            key.push_back('/');
            key.append(segment);
        }
        start = end + 1;
    }
    return key;
}

// Decided from the asset that is served, so that no spelling of a path (escaped slashes,
// "." segments, a second escape the resolver undoes) reaches one of these pages without
// the headers that keep other sites from framing it.
bool is_application_page(EmbeddedAsset const& asset, std::string_view candidate)
{
    std::string_view key = asset.key;
    auto canonical = key.empty() ? canonical_asset_key(candidate) : std::string();
    if (key.empty())
        key = canonical;
    while (key.starts_with('/'))
        key.remove_prefix(1);
    if (key.ends_with("/index.html"))
        key.remove_suffix(11);
    else if (key.ends_with(".html"))
        key.remove_suffix(5);
    return std::ranges::find(APPLICATION_PAGES, key) != std::end(APPLICATION_PAGES);
}

OverlayResponse asset_fallback(OverlayContext const& context, OverlayRequest const& request)
{
    if (context.services.assets.resolve_asset) {
        for (auto const& candidate : asset_candidates(request.path)) {
            if (auto asset = context.services.assets.resolve_asset(candidate)) {
                bool application_page = is_application_page(*asset, candidate);
                OverlayResponse response;
                response.content_type = std::move(asset->content_type);
                response.body = std::move(asset->bytes);
                response.reason = "OK";
                response.status = 200;
                if (application_page) {
                    response.extra_headers.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
                    response.extra_headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
                }
                return response;
            }
        }
    }
    return json_response(404, "Not Found",
        Json { { "error", "asset-not-found" }, { "path", request.path }, { "target", request.target } });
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
    if (request.method == "GET" && request.path.starts_with("/overlay/package/")
        && context.services.cloud.serve_package_page) {
        if (auto page = context.services.cloud.serve_package_page(request))
            return std::move(*page);
    }
    if (api_path)
        return json_response(404, "Not Found",
            Json { { "error", "asset-not-found" }, { "path", request.path }, { "target", request.target } });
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

void send_busy_reply(int socket_fd)
{
    write_http_response(socket_fd, "GET",
        json_response(503, "Service Unavailable", Json { { "error", "overlay-server-busy" } }),
        std::chrono::milliseconds(1000));
    ::shutdown(socket_fd, SHUT_WR);
}

namespace {

// The "error" of the 500 reply to an operation that threw instead of answering an error.
constexpr char const* OPERATION_THREW = "internal-error";

OverlayResponse build_overlay_reply(
    OverlayContext const& context, ReplyCache& replies, Addresses const& addresses, OverlayRequest const& request)
{
    record_runtime_client(context, request, addresses.remote_ip, addresses.remote_addr, addresses.local_addr);
    try {
        auto answered = replies.answer(context.services.live, request,
            [&]() -> std::optional<OverlayResponse> { return answer_request(context, request); });
        return std::move(*answered);
    } catch (...) {
        // An operation that threw is a failed operation like any other. What the exception
        // says stays out of the reply and the log: it may quote the input it choked on.
        context.log(fmt::format(
            "{} {} failed: {} thrown", request.method, request.path, thrown_type_name(std::current_exception())));
        return request.path.starts_with("/api/") ? error_reply(500, OPERATION_THREW) : asset_fallback(context, request);
    }
}

using Clock = std::chrono::steady_clock;

// Requests answered from memory or a brief read of the local database, which the loop that
// read them answers itself instead of handing them to a worker: the polling routes, the
// dashboard state, preflights and the pages and files of the front end. Anything that may
// wait on the network, a child process or a large file goes to the workers.
bool answered_quickly(OverlayRequest const& request)
{
    if (request.method == "OPTIONS")
        return true;
    if (request.method != "GET" && request.method != "HEAD")
        return false;
    std::string_view path = request.path;
    if (path == "/api/state" || (request.method == "GET" && ReplyCache::is_polling_request(request)))
        return true;
    return !path.starts_with("/api/") && !path.starts_with("/overlay/package/");
}

// A refused connection after its error reply and half-close: read and dropped until the
// peer closes or the drain time ends, so that the peer sees the reply rather than a reset.
// It holds no slot.
class Draining : public std::enable_shared_from_this<Draining> {
public:
    Draining(OverlayServer::Shared& shared, Tcp::socket socket, std::chrono::milliseconds drain_time)
        : m_shared(shared)
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
        , m_drain_time(drain_time)
    {
        m_shared.draining.fetch_add(1);
    }

    Draining(Draining const&) = delete;
    Draining& operator=(Draining const&) = delete;

    ~Draining() { m_shared.draining.fetch_sub(1); }

    void start()
    {
        m_timer.expires_after(m_drain_time);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error)
                return;
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
        read_more();
    }

private:
    void read_more()
    {
        m_socket.async_read_some(
            asio::buffer(m_sink), [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error) {
                    self->m_timer.cancel();
                    return;
                }
                self->read_more();
            });
    }

    OverlayServer::Shared& m_shared;
    Tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::chrono::milliseconds m_drain_time;
    std::array<char, 4096> m_sink {};
};

constexpr int MAX_DRAINING = 256;

// Half-closes a socket whose reply is written and drains it briefly; closed at once when too
// many are draining already.
void drain_and_close(OverlayServer::Shared& shared, Tcp::socket socket, std::chrono::milliseconds drain_time)
{
    boost::system::error_code ignored;
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    if (shared.draining.load() >= MAX_DRAINING) {
        socket.close(ignored);
        return;
    }
    std::make_shared<Draining>(shared, std::move(socket), drain_time)->start();
}

// One accepted connection that holds a slot: read until the request is complete, checked
// against HTTP/1.1's rules and the Host and Origin rules as soon as its head is in, then
// answered on its loop or a worker. The slot is given back when the last reference goes,
// unless another connection took it over (evict_longest_waiting).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(OverlayServer::Shared& shared, asio::io_context& io, int socket_fd, Addresses addresses)
        : m_shared(shared)
        , m_fd(socket_fd)
        , m_descriptor(socket_fd)
        , m_socket(io)
        , m_timer(io)
        , m_accepted(Clock::now())
        , m_addresses(std::move(addresses))
    {
        std::lock_guard lock(m_shared.connections_mutex);
        ++m_shared.open_connections;
    }

    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    ~Connection()
    {
        stop_waiting();
        // Closed here, before the server hears that the connection is gone: whichever of the
        // two owns the descriptor closes it, and the other holds nothing.
        boost::system::error_code ignored;
        m_socket.close(ignored);
        // Nothing was written through the descriptor after the reply, so a failed close has
        // nothing to report.
        (void)m_descriptor.close();
        if (m_stage.load() != Stage::Evicted)
            m_shared.counter().fetch_sub(1);
        std::lock_guard lock(m_shared.connections_mutex);
        --m_shared.open_connections;
        m_shared.connections_done.notify_all();
    }

    // Nearly every client sends its request with the connection, so it is usually in by
    // now: read and answered at once, without registering the socket with the loop or
    // arming a deadline. Every reply is written whole and the connection then closes,
    // which sends any held segment at once, so Nagle's delay never applies.
    void start()
    {
        auto received = ::recv(m_fd, m_chunk.data(), m_chunk.size(), MSG_DONTWAIT);
        if (received > 0) {
            if (take(static_cast<std::size_t>(received)) == Read::More)
                wait_for_more();
            return;
        }
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            wait_for_more();
    }

    // Called by another connection's loop when every slot is taken: a connection still
    // reading its request gives up its slot, which passes to the newcomer, and is closed on
    // its own loop without a reply. A connection whose request is being answered refuses.
    bool evict()
    {
        auto reading = Stage::Reading;
        if (!m_stage.compare_exchange_strong(reading, Stage::Evicted))
            return false;
        asio::post(m_timer.get_executor(), [self = shared_from_this()] {
            self->m_timer.cancel();
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
        return true;
    }

private:
    enum class Read { Done, More };
    enum class Stage { Reading, Answering, Evicted };

    // Hands the descriptor over to the socket object, which owns it from then on; answers
    // whether the socket holds it (it may have taken it over earlier).
    bool socket_owns_descriptor()
    {
        if (!m_descriptor.valid())
            return m_socket.is_open();
        boost::system::error_code error;
        m_socket.assign(Tcp::v4(), m_descriptor.get(), error);
        if (error)
            return false;
        (void)m_descriptor.release();
        return true;
    }

    void wait_for_more()
    {
        if (!socket_owns_descriptor())
            return;
        {
            std::lock_guard lock(m_shared.reading_mutex);
            m_waiting_entry = m_shared.reading.insert(m_shared.reading.end(), weak_from_this());
        }
        read_more();
    }

    void stop_waiting()
    {
        std::lock_guard lock(m_shared.reading_mutex);
        if (m_waiting_entry) {
            m_shared.reading.erase(*m_waiting_entry);
            m_waiting_entry.reset();
        }
    }

    // The head must be in within its own deadline from accept, so that a client trickling
    // its head holds a slot only briefly; a small body then has a short deadline of its own,
    // and a larger one the deadline of the whole request. Each read also has its idle
    // time-out.
    void read_more()
    {
        auto const& options = m_shared.options;
        auto limit = m_accepted + options.read_limits.total_timeout;
        if (!m_head_length)
            limit = std::min(limit, m_accepted + options.head_timeout);
        else if (m_body_length <= options.small_body_bytes)
            limit = std::min(limit, m_head_done + options.small_body_timeout);
        auto now = Clock::now();
        if (now >= limit)
            return;
        m_timer.expires_at(std::min(limit, now + options.read_limits.read_timeout));
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error || self->m_stage.load() != Stage::Reading)
                return;
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
        m_socket.async_read_some(
            asio::buffer(m_chunk), [self = shared_from_this()](boost::system::error_code error, std::size_t received) {
                self->on_read(error, received);
            });
    }

    void on_read(boost::system::error_code error, std::size_t received)
    {
        if (error || m_stage.load() != Stage::Reading) {
            m_timer.cancel();
            return;
        }
        if (take(received) == Read::More) {
            read_more();
            return;
        }
        m_timer.cancel();
    }

    Read take(std::size_t received)
    {
        auto previous_size = m_buffer.size();
        m_buffer.append(m_chunk.data(), received);
        auto const max_bytes = m_shared.options.read_limits.max_bytes;
        if (!m_head_length) {
            m_head_length = find_head_end(m_buffer, previous_size >= 3 ? previous_size - 3 : 0);
            auto head_bytes = std::string_view(m_buffer).substr(0, m_head_length.value_or(m_buffer.size()));
            if (has_bare_line_feed(head_bytes, std::min(previous_size, head_bytes.size())))
                return refuse_request(BAD_REQUEST);
            if (m_head_length) {
                auto declared = check_request_head(head_bytes, max_bytes);
                if (!declared)
                    return refuse_request(declared.error());
                m_body_length = *declared;
                m_head_done = Clock::now();
            }
        }
        if (m_head_length && m_buffer.size() - *m_head_length - 4 >= m_body_length) {
            auto request = parse_overlay_request(m_buffer, *m_head_length);
            if (!request || !accept_absolute_target(*request, m_shared.context.port))
                return refuse_request(BAD_REQUEST);
            if (allowed(*request))
                hand_over(std::move(*request));
            return Read::Done;
        }
        // A body is still to come: the gate does not wait for it.
        if (m_head_length && !m_head_checked) {
            m_head_checked = true;
            auto head = parse_overlay_request(std::string_view(m_buffer).substr(0, *m_head_length + 4), *m_head_length);
            if (!head || !accept_absolute_target(*head, m_shared.context.port))
                return refuse_request(BAD_REQUEST);
            if (!allowed(*head))
                return Read::Done;
        }
        if (m_buffer.size() > max_bytes)
            return refuse_request(REQUEST_TOO_LARGE);
        return Read::More;
    }

    // Refuses a request from a foreign Host or Origin as soon as its head is in, before its
    // body is waited for.
    bool allowed(OverlayRequest const& request)
    {
        if (request_allowed(request, m_shared.context.port))
            return true;
        refuse_request(RequestRefusal { 403, "origin-not-allowed" }, request.method);
        return false;
    }

    // Answers a request the server will not route with its JSON error, then half-closes and
    // drains the connection: a client still sending its body reads the answer instead of
    // a reset.
    Read refuse_request(RequestRefusal refusal, std::string_view method = "GET")
    {
        auto reading = Stage::Reading;
        if (!m_stage.compare_exchange_strong(reading, Stage::Answering))
            return Read::Done;
        stop_waiting();
        m_buffer = {};
        write_http_response(m_fd, method, error_reply(refusal.status, refusal.code), m_shared.options.write_timeout);
        if (!socket_owns_descriptor())
            return Read::Done;
        // The drain owns the socket from here; this connection only gives its slot back.
        drain_and_close(m_shared, std::move(m_socket), m_shared.options.refusal_drain);
        return Read::Done;
    }

    void hand_over(OverlayRequest request)
    {
        auto reading = Stage::Reading;
        if (!m_stage.compare_exchange_strong(reading, Stage::Answering))
            return;
        stop_waiting();
        m_buffer = {};
        if (answered_quickly(request)) {
            answer_here(request);
            return;
        }
        m_shared.workers.post([self = shared_from_this(), request = std::move(request)] {
            auto& shared = self->m_shared;
            try {
                write_http_response(self->m_fd, request.method,
                    build_overlay_reply(shared.context, shared.replies, self->m_addresses, request),
                    shared.options.write_timeout);
            } catch (...) {
                // The connection is closed with its last reference on every way out.
                shared.context.log(fmt::format("{} {} got no reply: {} thrown", request.method, request.path,
                    thrown_type_name(std::current_exception())));
            }
        });
    }

    // On the loop that read the request; a reply the socket cannot take at once is finished
    // on a worker, so that a slow reader never holds up the loop's other connections.
    void answer_here(OverlayRequest const& request)
    {
        std::shared_ptr<PartialWrite> reply;
        try {
            reply = std::make_shared<PartialWrite>(
                request.method, build_overlay_reply(m_shared.context, m_shared.replies, m_addresses, request));
        } catch (...) {
            // Nothing escapes into the loop; the connection closes with its last reference.
            m_shared.context.log(fmt::format("{} {} got no reply: {} thrown", request.method, request.path,
                thrown_type_name(std::current_exception())));
            return;
        }
        if (reply->send_available(m_fd))
            return;
        m_shared.workers.post(
            [self = shared_from_this(), reply] { reply->send_rest(self->m_fd, self->m_shared.options.write_timeout); });
    }

    OverlayServer::Shared& m_shared;
    // The descriptor's number, for reads and writes; never closed through it. The descriptor
    // has one owner at a time: `m_descriptor` until the connection has to wait for the rest of
    // its request, then `m_socket` (and after a refusal, the drain it moves to).
    int const m_fd;
    FileDescriptor m_descriptor;
    Tcp::socket m_socket;
    asio::steady_timer m_timer;
    Clock::time_point m_accepted;
    Clock::time_point m_head_done;
    Addresses m_addresses;
    std::array<char, READ_CHUNK_BYTES> m_chunk {};
    std::string m_buffer;
    std::optional<std::size_t> m_head_length;
    std::uint64_t m_body_length = 0;
    bool m_head_checked = false;
    // Reading until the request is complete; then answering, or evicted by a newcomer. Set
    // once by whichever comes first, on this loop or another.
    std::atomic<Stage> m_stage { Stage::Reading };
    // This connection's place in the list of connections still reading, while it is there.
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> m_waiting_entry;
};

using Loop = OverlayServer::Shared::Loop;

void refuse(OverlayServer::Shared& shared, Loop& loop, int socket_fd)
{
    send_busy_reply(socket_fd);
    if (shared.draining.load() >= MAX_DRAINING) {
        ::close(socket_fd);
        return;
    }
    Tcp::socket socket(loop.io);
    boost::system::error_code error;
    socket.assign(Tcp::v4(), socket_fd, error);
    if (error) {
        ::close(socket_fd);
        return;
    }
    std::make_shared<Draining>(shared, std::move(socket), shared.options.busy_drain)->start();
}

// Every slot is taken: the connection that has waited longest for its request gives its
// slot up. On loopback a client's request arrives within milliseconds of its connection, so
// the oldest request still unread is the one doing least with its slot, and a client that
// trickles its request cannot keep a slot from a poll that sends its request at once. A
// trickler that reconnects only pushes out another trickler.
bool evict_longest_waiting(OverlayServer::Shared& shared)
{
    // Released after the lock: the last reference to a connection passed over may be one of
    // these, and its destruction takes the lock.
    std::vector<std::shared_ptr<Connection>> looked_at;
    std::lock_guard lock(shared.reading_mutex);
    for (auto& entry : shared.reading) {
        auto connection = entry.lock();
        if (!connection)
            continue;
        looked_at.push_back(connection);
        // The eviction holds its own reference until the connection's loop closes it.
        if (connection->evict())
            return true;
    }
    return false;
}

void take_connection(OverlayServer::Shared& shared, Loop& loop, int socket_fd, sockaddr_storage const& peer)
{
    auto& counter = shared.counter();
    if (counter.fetch_add(1) + 1 > shared.options.max_connections) {
        counter.fetch_sub(1);
        // An evicted connection does not give its slot back: the newcomer takes it over.
        if (!evict_longest_waiting(shared)) {
            refuse(shared, loop, socket_fd);
            return;
        }
    }
    std::make_shared<Connection>(
        shared, loop.io, socket_fd, connection_addresses(socket_fd, peer, shared.fixed_local_addr))
        ->start();
}

void wait_for_connections(OverlayServer::Shared& shared, Loop& loop);

// Takes every connection waiting on the loop's listener. The listener is watched edge
// triggered, so the queue is emptied before the loop waits again.
void accept_waiting(OverlayServer::Shared& shared, Loop& loop)
{
    while (!shared.stopping.load()) {
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        int socket_fd = ::accept4(
            loop.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket_fd >= 0) {
            loop.backoff = std::chrono::milliseconds(10);
            take_connection(shared, loop, socket_fd, peer);
            continue;
        }
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK)
            break;
        if (code == EINTR || code == ECONNABORTED || code == EPROTO)
            continue;
        if (transient_accept_error(code)) {
            // Out of descriptors or buffers: the server stays up and tries again after a
            // short pause.
            loop.accept_pause.expires_after(loop.backoff);
            loop.backoff = std::min(loop.backoff * 2, std::chrono::milliseconds(1000));
            loop.accept_pause.async_wait([&shared, &loop](boost::system::error_code waited) {
                if (!waited)
                    accept_waiting(shared, loop);
            });
            return;
        }
        std::string text = errno_text(code);
        shared.context.log("incoming failed: " + text);
        set_overlay_server_status(shared.context, false, text);
        // Closed so that newcomers are refused by the system instead of waiting.
        boost::system::error_code ignored;
        loop.acceptor.close(ignored);
        return;
    }
    wait_for_connections(shared, loop);
}

void wait_for_connections(OverlayServer::Shared& shared, Loop& loop)
{
    loop.acceptor.async_wait(Tcp::acceptor::wait_read, [&shared, &loop](boost::system::error_code error) {
        if (shared.stopping.load() || error == asio::error::operation_aborted)
            return;
        accept_waiting(shared, loop);
    });
}

// Replies of hundreds of kilobytes are built and freed many times a second; without these
// the allocator would hand their pages back to the system and fault them in again on every
// poll.
void keep_freed_memory_for_reuse()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // glibc's mallopt sets these under the main arena's lock, so other threads may allocate meanwhile.
        mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024); // NOLINT(concurrency-mt-unsafe): takes the arena lock
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024); // NOLINT(concurrency-mt-unsafe): takes the arena lock
    });
}

}

OverlayServer::OverlayServer(OverlayContext context, OverlayServerOptions options)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->context = std::move(context);
    m_shared->options = std::move(options);
    auto& state = m_shared->context.state;
    if (!state.runtime_clients && !state.dock_audio_leases && !state.overlay_server_status
        && !state.active_connections) {
        m_shared->own_state = std::make_unique<OverlayOwnState>();
        state = m_shared->own_state->refs();
    }
    m_shared->context.port = m_shared->options.port;
    m_shared->workers.set_limit(m_shared->options.max_connections);
}

OverlayServer::~OverlayServer() // NOLINT(bugprone-exception-escape): see the declaration
{
    stop();
}

std::uint16_t OverlayServer::port() const { return m_shared->context.port; }

OverlayContext const& OverlayServer::context() const { return m_shared->context; }

Result<void> OverlayServer::start()
{
    auto& shared = *m_shared;
    auto& context = shared.context;
    context.log("starting overlay server");
    keep_freed_memory_for_reuse();
    auto bind_failed = [&](int error) -> Result<void> {
        std::string text = errno_text(error);
        context.log("bind failed: " + text);
        set_overlay_server_status(context, false, text);
        for (auto& loop : shared.loops) {
            boost::system::error_code ignored;
            loop->acceptor.close(ignored);
        }
        return fail_message(text);
    };
    boost::system::error_code error;
    auto address = asio::ip::make_address_v4(shared.options.bind_address, error);
    if (error)
        return bind_failed(EINVAL);
    Tcp::endpoint endpoint(address, shared.options.port);
    // The loops' listeners share the port, which lets any listener that asks for sharing
    // join them. A plain socket bound first claims the port the way any other program
    // would, so that a second copy of this server, or anything else on the port, is refused
    // as before; the listeners then bind in its place.
    {
        Tcp::acceptor claim(shared.loops.front()->io);
        // The server closes every connection itself, so each reply leaves a TIME_WAIT entry
        // on the port; without SO_REUSEADDR a restart while sources are polling could not
        // bind for a minute. On Linux this still refuses a second live listener.
        if (claim.open(Tcp::v4(), error) || claim.set_option(Tcp::acceptor::reuse_address(true), error)
            || claim.bind(endpoint, error))
            return bind_failed(error.value());
        endpoint.port(claim.local_endpoint(error).port());
        if (error)
            return bind_failed(error.value());
    }
    using ShareThePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    for (auto& loop : shared.loops) {
        auto& acceptor = loop->acceptor;
        if (acceptor.open(Tcp::v4(), error) || acceptor.set_option(Tcp::acceptor::reuse_address(true), error)
            || acceptor.set_option(ShareThePort(true), error) || acceptor.bind(endpoint, error)
            || acceptor.listen(128, error))
            return bind_failed(error.value());
    }
    context.port = endpoint.port();
    if (!address.is_unspecified())
        shared.fixed_local_addr = fmt::format("{}:{}", address.to_string(), context.port);
    context.log(fmt::format("listening on {}:{}", shared.options.bind_address, context.port));
    set_overlay_server_status(context, true, {});

    shared.started = true;
    for (auto& loop : shared.loops) {
        asio::post(loop->io, [&shared, &loop = *loop] { wait_for_connections(shared, loop); });
        shared.keep_running.push_back(asio::make_work_guard(loop->io));
        shared.io_threads.emplace_back([&io = loop->io] { io.run(); });
    }
    return {};
}

void OverlayServer::stop()
{
    auto& shared = *m_shared;
    if (shared.stopping.exchange(true))
        return;
    if (shared.started) {
        for (auto& loop : shared.loops) {
            asio::post(loop->io, [&loop = *loop] {
                boost::system::error_code ignored;
                loop.acceptor.close(ignored);
                loop.accept_pause.cancel();
            });
        }
        // Connections already taken finish their requests.
        std::unique_lock lock(shared.connections_mutex);
        shared.connections_done.wait_for(lock, std::chrono::seconds(15), [&] { return shared.open_connections == 0; });
    }
    shared.keep_running.clear();
    for (auto& loop : shared.loops)
        loop->io.stop();
    for (auto& thread : shared.io_threads)
        thread.join();
    shared.io_threads.clear();
    shared.workers.stop();
    for (auto& loop : shared.loops) {
        boost::system::error_code ignored;
        loop->acceptor.close(ignored);
    }
}

}
