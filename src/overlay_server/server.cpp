#include "overlay_server/server.hpp"

#include "common/app_error.hpp"
#include "overlay_server/detail/connection_bound.hpp"
#include "overlay_server/detail/listener.hpp"
#include "overlay_server/detail/server_shared.hpp"
#include "overlay_server/detail/session.hpp"
#include "platform/process_limits.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fstream>
#include <new>
#include <optional>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace vanto::overlay {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// Under an address-space limit, request bodies may hold no more than this share of the
// address space left once the server runs; what a body costs once parsed is charged to the same
// budget (session.cpp).
constexpr std::uint64_t BODY_SHARE_OF_ADDRESS_SPACE_LEFT_DIVISOR = 2;

// The address space the process may still map under its limit (ulimit -v); nothing when it
// has none, or it cannot be read.
std::optional<std::uint64_t> address_space_left()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages))
        return std::nullopt;
    auto mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

// How long the stop waits for the replies to the requests still waiting to be written: they
// are small, and a peer that does not read them is not waited for.
constexpr std::chrono::milliseconds ENDING_REPLIES_LIMIT { 1000 };

// Every request still waiting for its answer (its handler dropped from a queue, or cut short
// by the program's end) gets the ending reply on its loop; the loops still run, and the stop
// waits briefly until those replies are written.
void answer_waiting(detail::ServerShared& shared, std::vector<std::shared_ptr<detail::Session>> const& open)
{
    auto reply = detail::ending_reply();
    for (auto const& session : open)
        session->answer_if_waiting_soon(reply);
    // Each loop runs what was posted to it in order: once it has run this, it has begun
    // every reply asked of it above.
    shared.loops_behind = shared.loops.size();
    for (auto& loop : shared.loops)
        asio::post(loop->io, [&shared] { shared.stop_progressed(shared.loops_behind); });
    std::unique_lock lock(shared.stop_mutex);
    shared.stop_wake.wait_for(lock, ENDING_REPLIES_LIMIT,
        [&] { return shared.loops_behind.load() == 0 && shared.awaited_replies.load() == 0; });
}

}

OverlayServer::OverlayServer(OverlayContext context, OverlayServerOptions options)
    : m_shared(std::make_shared<detail::ServerShared>())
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
    // The context goes with what it reaches here.
    m_shared->context.stored_document_reply = [shared = m_shared.get()](OverlayRequest const& request) {
        return detail::shared_overlay_reply(shared->context, shared->replies, shared->bodies, request);
    };
    m_shared->bodies.set_size(m_shared->options.body_budget_bytes);
    m_shared->bodies.set_read_wait(m_shared->options.read_turn_wait);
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
    auto failed = [&](std::string const& text) -> Result<void> {
        context.log("bind failed: " + text);
        set_overlay_server_status(context, false, text);
        for (auto& loop : shared.loops) {
            boost::system::error_code ignored;
            loop->acceptor.close(ignored);
        }
        return fail_message(text);
    };
    // Out of descriptors or memory, the port is not the matter: the limit is what to change.
    enum class Where { Port, Elsewhere };
    auto failed_for = [&](int error, Where where) -> Result<void> {
        auto& failure = shared.start_failure;
        failure.limit = limit_behind(error);
        failure.at_port = !failure.limit && where == Where::Port;
        if (failure.limit == ProcessLimit::Descriptors)
            return failed(detail::descriptor_limit_reason(detail::descriptor_limit(), detail::open_descriptors()));
        return failed(errno_text(error));
    };
    auto bind_failed = [&](int error) { return failed_for(error, Where::Port); };
    try {
        shared.loops = detail::make_loops();
        shared.trim_timer.emplace(shared.loops.front()->io);
    } catch (boost::system::system_error const& error) {
        return failed_for(error.code().value(), Where::Elsewhere);
    }
    boost::system::error_code error;
    auto address = asio::ip::make_address_v4(shared.options.bind_address, error);
    if (error)
        return failed_for(EINVAL, Where::Elsewhere);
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
    // Bound, not yet listening: a connection to the port is refused until every part of the
    // server runs, so that a start that a limit cuts short has answered nothing.
    using ShareThePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    for (auto& loop : shared.loops) {
        auto& acceptor = loop->acceptor;
        if (acceptor.open(Tcp::v4(), error) || acceptor.set_option(Tcp::acceptor::reuse_address(true), error)
            || acceptor.set_option(ShareThePort(true), error) || acceptor.bind(endpoint, error))
            return bind_failed(error.value());
    }
    context.port = endpoint.port();
    if (!address.is_unspecified())
        shared.fixed_local_addr = fmt::format("{}:{}", address.to_string(), context.port);
    // Each loop holds its spare before the first connection comes.
    for (auto& loop : shared.loops)
        detail::hold_spare(*loop);
    // Descriptors run out before the connection bound would otherwise, and then no idle
    // connection is evicted for a newcomer: the bound follows what the process may still
    // open beside what it holds.
    auto limit = detail::descriptor_limit();
    auto open = detail::open_descriptors();
    auto shares = detail::descriptor_shares(limit, open, shared.options.max_connections);
    if (!shares) {
        shared.start_failure.limit = ProcessLimit::Descriptors;
        return failed(shares.error().text());
    }
    shared.connections.configure(shared.counter(), shares->connections, shared.options.idle_after,
        [&context](std::string const& line) { context.log(line); });
    shared.drains.set_limit(shares->draining);

    // The threads stop again when a later step fails.
    auto stop_threads = [&shared] {
        shared.stop_pools();
        shared.keep_running.clear();
        for (auto& loop : shared.loops)
            loop->io.stop();
        shared.io_threads.stop_and_join();
    };
    try {
        // Each of the handlers' pools has its first thread from the start: a pool that could
        // never start one would answer every request given to it as busy, for as long as the
        // program ran. They start before the loops, which hand them requests from the first
        // connection on.
        shared.start_pools();
        for (auto& loop : shared.loops)
            shared.keep_running.push_back(asio::make_work_guard(loop->io));
        shared.io_threads.start(shared.loops.size(), [&shared](std::size_t index, std::stop_token const& stop) {
            auto& loop = *shared.loops[index];
            std::stop_callback stop_loop(stop, [&loop] { loop.io.stop(); });
            detail::run_loop(loop, [&shared](std::string const& line) { shared.context.log(line); });
        });
    } catch (std::system_error const& thread_error) {
        stop_threads();
        shared.start_failure.limit = limit_behind(thread_error.code());
        return failed(fmt::format("could not start the server's threads: {}", thread_error.code().message()));
    } catch (std::bad_alloc const&) {
        stop_threads();
        shared.start_failure.limit = ProcessLimit::Memory;
        return failed(errno_text(ENOMEM));
    }
    // Large bodies at once under an address-space limit would otherwise run the process out of
    // memory, where the budget is there to answer them busy first; and where what is left sizes
    // it, a body that costs more than all of it is answered busy even alone: parsed, it could
    // only run out, and a JSON document torn down part way allocates as it goes. Measured once
    // every thread of the server has its stack.
    if (auto left = address_space_left()) {
        auto share = *left / BODY_SHARE_OF_ADDRESS_SPACE_LEFT_DIVISOR;
        auto fitted = std::min(shared.options.body_budget_bytes, share);
        shared.bodies.set_size(fitted,
            share < shared.options.body_budget_bytes ? detail::BodyBudget::Alone::MayNot
                                                     : detail::BodyBudget::Alone::MayPass);
        context.log(fmt::format("address space left {} bytes: request bodies held to {} bytes", *left, fitted));
    }
    // Everything that could still fail has run: from here the port answers.
    for (auto& loop : shared.loops) {
        if (loop->acceptor.listen(128, error)) {
            stop_threads();
            return bind_failed(error.value());
        }
    }
    for (auto& loop : shared.loops)
        asio::post(loop->io, [&shared, &loop = *loop] { detail::start_accepting(shared, loop); });
    context.log(fmt::format("listening on {}:{}", shared.options.bind_address, context.port));
    context.log(
        fmt::format("descriptor limit {} with {} open: at most {} connections open", limit, open, shares->connections));
    shared.started = true;
    set_overlay_server_status(context, true, {});
    return {};
}

OverlayStartFailure OverlayServer::start_failure() const { return m_shared->start_failure; }

void OverlayServer::stop()
{
    auto& shared = *m_shared;
    if (shared.stopping.exchange(true))
        return;
    // Held from here, so that a connection whose only owner is a handler dropped from a pool
    // is still there to be answered.
    auto open = shared.connections.open_sessions();
    // The handlers first, while the loops still run and write what they answer: queued ones
    // are dropped, running ones are asked to stop (the program's stop has already cut their
    // outside waits short) and waited for; a read waiting its turn in the budget ends its wait.
    shared.bodies.stop_waits();
    shared.stop_pools();
    if (shared.started)
        answer_waiting(shared, open);
    // Then the loops stop; every connection is then closed from here, as no loop runs any
    // more.
    shared.keep_running.clear();
    for (auto& loop : shared.loops)
        loop->io.stop();
    shared.io_threads.stop_and_join();
    for (auto& loop : shared.loops) {
        boost::system::error_code ignored;
        loop->acceptor.close(ignored);
    }
    auto still_open = shared.connections.open_sessions();
    for (auto& session : still_open)
        session->close_now();
    for (auto& session : open)
        session->close_now();
}

}
