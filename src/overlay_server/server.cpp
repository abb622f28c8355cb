#include "overlay_server/server.hpp"

#include "common/app_error.hpp"
#include "overlay_server/detail/server_shared.hpp"
#include "overlay_server/detail/session.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

namespace vanto::overlay {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds TRIM_AFTER { 1000 };

std::uint64_t descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1U << 20;
    return limit.rlim_cur;
}

}

void OverlayServer::Shared::make_pools()
{
    auto log = [this](std::string const& line) { context.log(line); };
    for (std::size_t kind = 0; kind < detail::WORK_KINDS; ++kind) {
        WorkerPool::Options pool_options;
        pool_options.log = log;
        if (kind == static_cast<std::size_t>(detail::WorkKind::Local)) {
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

// This returns the free top of the main arena and the free blocks inside every arena; the
// tops of the handlers' arenas are bounded by the trim threshold the program sets at start.
void OverlayServer::Shared::trim_soon()
{
    asio::post(trim_timer.get_executor(), [this] {
        trim_timer.expires_after(TRIM_AFTER);
        trim_timer.async_wait([](boost::system::error_code error) {
            if (!error)
                malloc_trim(0);
        });
    });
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
    m_shared->bodies.set_size(m_shared->options.body_budget_bytes);
    m_shared->make_pools();
}

OverlayServer::~OverlayServer() // NOLINT(bugprone-exception-escape): see the declaration
{
    stop();
}

std::uint16_t OverlayServer::port() const { return m_shared->context.port; }

OverlayContext const& OverlayServer::context() const { return m_shared->context; }

std::size_t OverlayServer::connection_bound() const { return m_shared->connections.bound(); }

Result<void> OverlayServer::start()
{
    auto& shared = *m_shared;
    auto& context = shared.context;
    context.log("starting overlay server");
    auto bind_failed = [&](int error) -> Result<void> {
        std::string text = errno_text(error);
        context.log("bind failed: " + text);
        detail::set_overlay_server_status(context, false, text);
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
    // Descriptors run out before the connection bound would otherwise, and then no idle
    // connection is evicted for a newcomer: the bound follows the limit the process has.
    auto descriptors = descriptor_limit();
    auto shares = detail::descriptor_shares(descriptors, shared.options.max_connections);
    shared.connections.configure(shared.counter(), shares.connections);
    shared.drains.set_limit(shares.draining);
    context.log(fmt::format("listening on {}:{}", shared.options.bind_address, context.port));
    context.log(fmt::format("descriptor limit {}: at most {} connections open", descriptors, shares.connections));
    detail::set_overlay_server_status(context, true, {});

    shared.started = true;
    for (auto& loop : shared.loops) {
        asio::post(loop->io, [&shared, &loop = *loop] { detail::start_accepting(shared, loop); });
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
    auto open = shared.connections.open_sessions();
    for (auto& session : open)
        session->close_now();
    open.clear();
    for (auto& pool : shared.pools) {
        if (pool)
            pool->stop();
    }
}

}
