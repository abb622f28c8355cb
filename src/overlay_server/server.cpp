#include "overlay_server/server.hpp"

#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"
#include "common/thread_group.hpp"
#include "overlay_server/origin_gate.hpp"
#include "overlay_server/reply_cache.hpp"
#include "overlay_server/request_reader.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/router.hpp"
#include "overlay_server/runtime_clients.hpp"
#include "overlay_server/worker_pool.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <list>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vanto::overlay {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Sockets are accepted, read and written by event loops, one thread each and one per core up
// to a few; a connection that waits (for its request, for its peer to read, for its handler)
// costs a socket and a buffer, never a thread. Handlers answered from memory run on the loop
// that read the request; the others run on bounded pools and hand their reply back to the
// connection's loop, which writes it.
namespace {

int io_thread_count() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2U, 8U)); }

class Session;

// Kinds of handler work, each on a pool of its own, so that one kind that waits on a slow or
// silent peer fills only its own pool and never holds up the others.
enum class WorkKind : std::uint8_t {
    Local,
    SoundProxy,
    Cloud,
    LiveConnection,
};
constexpr std::size_t WORK_KINDS = 4;

// A request body at least this large makes the server hand freed memory back to the system
// shortly after the last such request, so that a burst of large bodies does not leave the
// process at its peak size.
constexpr std::size_t LARGE_BODY_BYTES = 256 * 1024;
constexpr std::chrono::milliseconds TRIM_AFTER { 1000 };

// A request that got a byte within this long is arriving, and is never evicted.
constexpr std::chrono::milliseconds ARRIVING_WITHIN { 1000 };

}

struct OverlayServer::Shared {
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayOwnState> own_state;
    std::atomic<std::size_t> fallback_counter { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<bool> started { false };
    // Requests being handled, on a loop or a pool, bounded by the handler slots.
    std::atomic<std::size_t> handling { 0 };
    // Every open connection, oldest first: eviction looks for the idle ones here, and stop()
    // closes them all.
    std::mutex sessions_mutex;
    std::list<std::weak_ptr<Session>> sessions;
    std::atomic<int> draining { 0 };
    ReplyCache replies;
    std::array<std::unique_ptr<WorkerPool>, WORK_KINDS> pools;
    // Declared after everything the connections touch, so that connections still queued
    // when they go away find those members alive. Each loop runs on one thread of its own
    // with a listening socket of its own on the shared port: the system spreads new
    // connections over the loops, and a connection stays on the loop that accepted it, so
    // its handlers never run at once and its reads and writes need no strand. A single
    // acceptor passing connections on cost a cross-thread wake per request, the largest
    // share of a small reply's time.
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
    asio::steady_timer trim_timer { loops.front()->io };
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    // The local address of every connection when the server listens on one address; empty
    // when it listens on all of them, and each connection asks.
    std::string fixed_local_addr;
    ThreadGroup io_threads;

    static std::vector<std::unique_ptr<Loop>> make_loops()
    {
        std::vector<std::unique_ptr<Loop>> made;
        for (int i = 0, count = io_thread_count(); i < count; ++i)
            made.push_back(std::make_unique<Loop>());
        return made;
    }

    std::atomic<std::size_t>& counter()
    {
        return context.state.active_connections ? *context.state.active_connections : fallback_counter;
    }

    WorkerPool& pool(WorkKind kind) { return *pools[static_cast<std::size_t>(kind)]; }

    void make_pools()
    {
        auto log = [this](std::string const& line) { context.log(line); };
        for (std::size_t kind = 0; kind < WORK_KINDS; ++kind) {
            WorkerPool::Options pool_options;
            pool_options.log = log;
            if (kind == static_cast<std::size_t>(WorkKind::Local)) {
                // Never full while a handler slot is free: the slots bound it.
                pool_options.threads = options.handler_slots;
                pool_options.kept_threads = 4;
            } else {
                pool_options.threads = options.outside_threads;
                pool_options.queue = options.outside_queue;
            }
            pools[kind] = std::make_unique<WorkerPool>(std::move(pool_options));
        }
    }

    // Hands freed memory back to the system once large bodies have stopped coming for a
    // moment; each new one puts it off again. This returns the free top of the main arena
    // and the free blocks inside every arena; the tops of the handlers' arenas are bounded
    // by the trim threshold instead (keep_freed_memory_for_reuse).
    void trim_soon()
    {
        asio::post(trim_timer.get_executor(), [this] {
            trim_timer.expires_after(TRIM_AFTER);
            trim_timer.async_wait([](boost::system::error_code error) {
                if (!error)
                    malloc_trim(0);
            });
        });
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

// The page name of an asset as the resolver names it ("/dashboard/studio/index.html" is
// "dashboard/studio"); empty when the resolver gave no name.
std::string_view page_name(EmbeddedAsset const& asset)
{
    std::string_view key = asset.key;
    while (key.starts_with('/'))
        key.remove_prefix(1);
    if (key.ends_with("/index.html"))
        key.remove_suffix(11);
    else if (key.ends_with(".html"))
        key.remove_suffix(5);
    return key;
}

// Decided from the asset that is served, so that no spelling of a path (escaped slashes,
// "." segments) reaches one of these pages without the headers that keep other sites from
// framing it. An asset the resolver does not name gets them too.
bool is_application_page(EmbeddedAsset const& asset)
{
    return asset.key.empty() || std::ranges::find(APPLICATION_PAGES, page_name(asset)) != std::end(APPLICATION_PAGES);
}

// The headers that say who may frame the asset. The desktop shell's dock window frames the
// dock control center from the shell's own page origin, so that page alone also names that
// origin. X-Frame-Options cannot name a second origin (SAMEORIGIN refuses the dock window),
// so that page goes without it and relies on the CSP.
std::vector<std::pair<std::string, std::string>> frame_headers(EmbeddedAsset const& asset)
{
    if (!is_application_page(asset))
        return {};
    if (page_name(asset) == "dock-control")
        return { { "Content-Security-Policy", fmt::format("frame-ancestors 'self' {}", APP_PAGE_ORIGIN) } };
    return { { "Content-Security-Policy", "frame-ancestors 'self'" }, { "X-Frame-Options", "SAMEORIGIN" } };
}

OverlayResponse asset_fallback(OverlayContext const& context, OverlayRequest const& request)
{
    auto not_found = [&] {
        return json_response(404, "Not Found",
            Json { { "error", "asset-not-found" }, { "path", request.path }, { "target", request.target } });
    };
    if (!context.services.assets.resolve_asset)
        return not_found();
    // A "?" that arrived escaped still ends the page's path, as it always has.
    std::string_view path = request.path;
    auto asset = context.services.assets.resolve_asset(std::string(path.substr(0, path.find('?'))));
    if (!asset)
        return not_found();
    OverlayResponse response;
    response.extra_headers = frame_headers(*asset);
    response.content_type = std::move(asset->content_type);
    response.body = std::move(asset->bytes);
    response.reason = "OK";
    response.status = 200;
    return response;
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

// Requests answered from memory or a brief read of the local database, which the loop that
// read them answers itself instead of handing them to a worker: the polling routes, the
// dashboard state, preflights and the pages and files of the front end. Anything that may
// wait on the network, a child process or a large file goes to a pool.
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

// Which pool a request's handler runs on: the routes that wait on a remote peer (a sound
// download, the product cloud, the live service's connection) each have their own.
WorkKind work_kind(OverlayRequest const& request)
{
    std::string_view path = request.path;
    if (path == "/api/notif-sound/proxy")
        return WorkKind::SoundProxy;
    if (path == "/api/releases/latest" || path == "/api/overlay-packages/sync"
        || path == "/api/overlay-packages/catalog" || path == "/api/overlay-packages/session"
        || path.starts_with("/overlay/package/"))
        return WorkKind::Cloud;
    if (path == "/api/tiktok/connect")
        return WorkKind::LiveConnection;
    return WorkKind::Local;
}

OverlayResponse overlay_busy_reply()
{
    return json_response(503, "Service Unavailable", Json { { "error", "overlay-server-busy" } });
}

// The answer when the pool of a request's kind of outside work is full.
constexpr std::string_view OUTSIDE_WORK_BUSY = "busy";

enum class AfterReply : std::uint8_t {
    Close,
    // Half-closed and drained briefly: the peer may still be sending a request that was
    // refused, and should read the answer rather than a reset.
    Drain,
};

// One accepted connection: reads its request as it arrives (head, then body), checks it
// against HTTP/1.1's rules and the Host and Origin gate as soon as its head is in, has it
// handled on its loop or a pool, and writes the reply as the peer takes it. Every wait is an
// asynchronous operation on the connection's loop, with an idle deadline that restarts on
// progress; the head alone has a deadline for the whole of it.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(OverlayServer::Shared& shared, Tcp::socket socket, Addresses addresses)
        : m_shared(shared)
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
        , m_addresses(std::move(addresses))
        , m_began(Clock::now())
        , m_last_progress(m_began.time_since_epoch().count())
    {
    }

    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    ~Session()
    {
        release_connection();
        std::lock_guard lock(m_shared.sessions_mutex);
        if (m_entry)
            m_shared.sessions.erase(*m_entry);
    }

    void enlist()
    {
        std::lock_guard lock(m_shared.sessions_mutex);
        m_entry = m_shared.sessions.insert(m_shared.sessions.end(), weak_from_this());
    }

    // Nearly every client sends its request with the connection, so it is usually in by
    // now and read without waiting.
    void start()
    {
        boost::system::error_code error;
        m_socket.non_blocking(true, error);
        auto received = error ? 0 : m_socket.read_some(asio::buffer(m_chunk), error);
        if (!error) {
            take(received);
            return;
        }
        if (error == asio::error::would_block || error == asio::error::try_again) {
            read_more();
            return;
        }
        finish(AfterReply::Close);
    }

    // Whether the connection is still waiting for (the rest of) its request; any thread.
    bool reading() const { return m_stage.load() == Stage::Reading; }
    std::uint64_t received() const { return m_received.load(); }
    Clock::time_point last_progress() const { return Clock::time_point(Clock::duration(m_last_progress.load())); }

    // Called from any loop when every connection place is taken: a connection still reading
    // its request gives its place up, which passes to the newcomer, and is closed on its own
    // loop without a reply. One whose request is being answered refuses.
    bool evict()
    {
        auto reading = Stage::Reading;
        if (!m_stage.compare_exchange_strong(reading, Stage::Evicted))
            return false;
        asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->close_now(); });
        return true;
    }

    // On the connection's loop, or once the loops have stopped.
    void close_now()
    {
        m_timer.cancel();
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }

private:
    enum class Stage : std::uint8_t { Reading, Answering, Evicted };

    void read_more()
    {
        auto const& options = m_shared.options;
        if (m_reader.head_done())
            arm_deadline(Clock::now() + options.body_idle_timeout);
        else
            arm_deadline(m_began + options.head_timeout);
        m_socket.async_read_some(
            asio::buffer(m_chunk), [self = shared_from_this()](boost::system::error_code error, std::size_t received) {
                if (error) {
                    self->finish(AfterReply::Close);
                    return;
                }
                self->take(received);
            });
    }

    // The deadline of the wait under way: when it passes, the socket is closed, which ends
    // the wait with an error.
    void arm_deadline(Clock::time_point deadline)
    {
        m_timer.expires_at(deadline);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            // A wait that was re-armed after it expired is not a time-out.
            if (error || self->m_timer.expiry() > Clock::now())
                return;
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
    }

    void take(std::size_t received)
    {
        if (m_stage.load() != Stage::Reading) {
            finish(AfterReply::Close);
            return;
        }
        m_received.fetch_add(received);
        m_last_progress.store(Clock::now().time_since_epoch().count());
        bool head_was_done = m_reader.head_done();
        auto progress = m_reader.take(std::string_view(m_chunk.data(), received));
        if (!progress) {
            refuse(progress.error());
            return;
        }
        // A request from a foreign Host or Origin is refused as soon as its head is in,
        // before its body is waited for.
        if (!head_was_done && m_reader.head_done()) {
            auto& request = m_reader.request();
            if (!accept_absolute_target(request, m_shared.context.port)) {
                refuse(BAD_REQUEST);
                return;
            }
            if (!request_allowed(request, m_shared.context.port)) {
                refuse(RequestRefusal { 403, "origin-not-allowed" }, request.method);
                return;
            }
        }
        if (*progress == RequestReader::Progress::Complete) {
            dispatch(std::move(m_reader.request()));
            return;
        }
        read_more();
    }

    bool begin_answering()
    {
        auto reading = Stage::Reading;
        if (!m_stage.compare_exchange_strong(reading, Stage::Answering)) {
            finish(AfterReply::Close);
            return false;
        }
        // The read's deadline ends here: a handler may take its time, and the write that
        // follows has deadlines of its own.
        m_timer.cancel();
        return true;
    }

    void refuse(RequestRefusal refusal, std::string_view method = "GET")
    {
        if (!begin_answering())
            return;
        write(error_reply(refusal.status, refusal.code), method, AfterReply::Drain);
    }

    void dispatch(OverlayRequest request)
    {
        if (!begin_answering())
            return;
        if (m_shared.handling.fetch_add(1) >= m_shared.options.handler_slots) {
            m_shared.handling.fetch_sub(1);
            write(overlay_busy_reply(), "GET", AfterReply::Close);
            return;
        }
        auto kind = work_kind(request);
        if (kind == WorkKind::Local && answered_quickly(request)) {
            auto reply = handle(request);
            if (reply)
                write(std::move(*reply), request.method, AfterReply::Close);
            else
                finish(AfterReply::Close);
            return;
        }
        auto method = request.method;
        bool posted = m_shared.pool(kind).try_post([self = shared_from_this(), request = std::move(request)] {
            auto reply = self->handle(request);
            asio::post(
                self->m_socket.get_executor(), [self, reply = std::move(reply), method = request.method]() mutable {
                    if (reply)
                        self->write(std::move(*reply), method, AfterReply::Close);
                    else
                        self->finish(AfterReply::Close);
                });
        });
        if (posted)
            return;
        m_shared.handling.fetch_sub(1);
        write(kind == WorkKind::Local ? overlay_busy_reply() : error_reply(503, OUTSIDE_WORK_BUSY), method,
            AfterReply::Close);
    }

    // Runs the handler and gives its handler slot back; nothing when it threw past the
    // route's own handling, and the connection then closes without a reply.
    std::optional<OverlayResponse> handle(OverlayRequest const& request)
    {
        std::optional<OverlayResponse> reply;
        try {
            reply = build_overlay_reply(m_shared.context, m_shared.replies, m_addresses, request);
        } catch (...) {
            m_shared.context.log(fmt::format("{} {} got no reply: {} thrown", request.method, request.path,
                thrown_type_name(std::current_exception())));
        }
        m_shared.handling.fetch_sub(1);
        if (request.body.size() >= LARGE_BODY_BYTES)
            m_shared.trim_soon();
        return reply;
    }

    void write(OverlayResponse reply, std::string_view method, AfterReply after)
    {
        m_after = after;
        m_writer.emplace(method, std::move(reply));
        m_write_deadline = Clock::now() + m_shared.options.write_idle_timeout;
        continue_write();
    }

    // Sends what the socket takes, then waits until it takes more. Each step that moves
    // bytes restarts the deadline: a slow reader is served as long as it reads, one that
    // stops is given up on.
    void continue_write()
    {
        auto before = m_writer->sent_bytes();
        if (m_writer->send_available(m_socket.native_handle())) {
            finish(m_after);
            return;
        }
        if (m_writer->sent_bytes() != before)
            m_write_deadline = Clock::now() + m_shared.options.write_idle_timeout;
        arm_deadline(m_write_deadline);
        m_socket.async_wait(Tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code error) {
            if (error) {
                self->finish(AfterReply::Close);
                return;
            }
            self->continue_write();
        });
    }

    // The place this connection took is given back before its socket is closed, so that a
    // peer that has seen the close finds the count already down.
    void release_connection()
    {
        if (std::exchange(m_released, true))
            return;
        if (m_stage.load() != Stage::Evicted)
            m_shared.counter().fetch_sub(1);
    }

    void finish(AfterReply after)
    {
        if (std::exchange(m_finished, true))
            return;
        m_timer.cancel();
        m_writer.reset();
        release_connection();
        if (after == AfterReply::Drain && m_socket.is_open()) {
            drain_and_close(m_shared, std::move(m_socket), m_shared.options.refusal_drain);
            return;
        }
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }

    OverlayServer::Shared& m_shared;
    Tcp::socket m_socket;
    asio::steady_timer m_timer;
    Addresses m_addresses;
    Clock::time_point m_began;
    std::array<char, 16 * 1024> m_chunk {};
    RequestReader m_reader;
    std::optional<PartialWrite> m_writer;
    Clock::time_point m_write_deadline;
    AfterReply m_after = AfterReply::Close;
    bool m_finished = false;
    bool m_released = false;
    // Reading until the request is complete; then answering, or evicted by a newcomer. Set
    // once by whichever comes first, on this loop or another.
    std::atomic<Stage> m_stage { Stage::Reading };
    std::atomic<std::uint64_t> m_received { 0 };
    std::atomic<Clock::rep> m_last_progress;
    std::optional<std::list<std::weak_ptr<Session>>::iterator> m_entry;
};

using Loop = OverlayServer::Shared::Loop;

// Writes the busy reply to a connection that was not read, as far as the socket takes it at
// once (a new socket takes it all), half-closes it and drains it briefly before closing, so
// that the peer sees the reply, not a reset.
void refuse_connection(OverlayServer::Shared& shared, Loop& loop, int socket_fd)
{
    PartialWrite busy("GET", overlay_busy_reply());
    busy.send_available(socket_fd);
    ::shutdown(socket_fd, SHUT_WR);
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

// Every connection place is taken: a connection that has sent nothing of its request gives
// its place up, the oldest first; failing that, the one whose request has gone longest
// without a byte, as long as that is long enough that it is not arriving. A connection
// whose request is being answered is never taken.
bool evict_idle(OverlayServer::Shared& shared)
{
    // Released after the lock: the last reference to any connection looked at may be one of
    // these, and its destruction takes the lock. So every connection is kept here before it
    // is looked at, passed over or not.
    std::vector<std::shared_ptr<Session>> looked_at;
    std::shared_ptr<Session> stalled;
    std::lock_guard lock(shared.sessions_mutex);
    auto stalled_since = Clock::now() - ARRIVING_WITHIN;
    for (auto& entry : shared.sessions) {
        auto session = entry.lock();
        if (!session)
            continue;
        looked_at.push_back(session);
        if (!session->reading())
            continue;
        if (session->received() == 0) {
            if (session->evict())
                return true;
            continue;
        }
        if (auto last = session->last_progress(); last <= stalled_since) {
            stalled_since = last;
            stalled = session;
        }
    }
    return stalled && stalled->evict();
}

void take_connection(OverlayServer::Shared& shared, Loop& loop, int socket_fd, sockaddr_storage const& peer)
{
    auto& counter = shared.counter();
    if (counter.fetch_add(1) + 1 > shared.options.max_connections) {
        counter.fetch_sub(1);
        // An evicted connection does not give its place back: the newcomer takes it over.
        if (!evict_idle(shared)) {
            refuse_connection(shared, loop, socket_fd);
            return;
        }
    }
    auto addresses = connection_addresses(socket_fd, peer, shared.fixed_local_addr);
    Tcp::socket socket(loop.io);
    boost::system::error_code error;
    socket.assign(Tcp::v4(), socket_fd, error);
    if (error) {
        ::close(socket_fd);
        counter.fetch_sub(1);
        return;
    }
    auto session = std::make_shared<Session>(shared, std::move(socket), std::move(addresses));
    session->enlist();
    session->start();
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

// Replies of hundreds of kilobytes are built and freed many times a second; below this
// size they stay in the allocator's arenas instead of being mapped and unmapped each time.
// Larger blocks (request bodies of a megabyte or two) are mapped on their own and go back
// to the system as soon as they are freed. The fixed threshold also keeps glibc from
// raising it after the first large block is freed, which would leave every later one in
// the arenas.
constexpr int MAPPED_BLOCK_BYTES = 1024 * 1024;
// Free memory at the top of an arena is kept up to this size. Each handler thread gets an
// arena of its own, and malloc_trim() never shrinks the top of such an arena: only a free
// in that arena does, once the top has reached this size. A large body leaves its handler's
// arena with about a megabyte of free top (the steps of a growing text below the mapping
// size), so a threshold above that kept it resident in every arena for good: 50 to 70 MB
// after a burst on 48 handlers. At the mapping size, the top goes back at the end of such a
// request, while a reply below the mapping size still finds its room kept.
constexpr int KEPT_ARENA_TOP_BYTES = MAPPED_BLOCK_BYTES;

void keep_freed_memory_for_reuse()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // glibc's mallopt sets these under the main arena's lock, so other threads may allocate meanwhile.
        mallopt(M_MMAP_THRESHOLD, MAPPED_BLOCK_BYTES); // NOLINT(concurrency-mt-unsafe): takes the arena lock
        mallopt(M_TRIM_THRESHOLD, KEPT_ARENA_TOP_BYTES); // NOLINT(concurrency-mt-unsafe): takes the arena lock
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
    m_shared->make_pools();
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
        shared.io_threads.spawn([&io = loop->io](std::stop_token const&) { io.run(); });
    }
    return {};
}

void OverlayServer::stop()
{
    auto& shared = *m_shared;
    if (shared.stopping.exchange(true))
        return;
    // The loops stop first, so that no new work reaches the pools; every connection is then
    // closed from here, as no loop runs any more.
    shared.keep_running.clear();
    for (auto& loop : shared.loops)
        loop->io.stop();
    shared.io_threads.stop_and_join();
    for (auto& loop : shared.loops) {
        boost::system::error_code ignored;
        loop->acceptor.close(ignored);
    }
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(shared.sessions_mutex);
        for (auto& entry : shared.sessions) {
            if (auto session = entry.lock())
                open.push_back(std::move(session));
        }
    }
    for (auto& session : open)
        session->close_now();
    open.clear();
    for (auto& pool : shared.pools) {
        if (pool)
            pool->stop();
    }
}

}
