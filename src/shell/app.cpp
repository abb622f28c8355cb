#include "shell/app.hpp"

#include "cloud/cloud_context.hpp"
#include "cloud/cloud_settings.hpp"
#include "common/log.hpp"
#include "common/overlay_port.hpp"
#include "common/port_number.hpp"
#include "common/text.hpp"
#include "live_client/blocking_work.hpp"
#include "overlay_server/server.hpp"
#include "shell/desktop_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <fmt/format.h>
#include <stop_token>

namespace vanto {

namespace {

constexpr std::string_view CLOUD_BASE_URL_VARIABLE = "VANTO_CLOUD_BASE_URL";
constexpr std::string_view PACKAGE_PUBLIC_KEY_VARIABLE = "VANTO_PACKAGE_PUBLIC_KEY";
constexpr std::string_view OVERLAY_PORT_VARIABLE = "VANTO_OVERLAY_PORT";

}

std::string cloud_base_url_from(EnvironmentLookup const& environment)
{
    std::string url(cloud::DEFAULT_CLOUD_BASE_URL);
    if (environment) {
        if (auto value = environment(CLOUD_BASE_URL_VARIABLE); value && !trim_white_space(*value).empty())
            url = std::string(trim_white_space(*value));
    }
    while (url.ends_with('/'))
        url.pop_back();
    return url;
}

std::string package_public_key_from(EnvironmentLookup const& environment)
{
    if (!environment)
        return {};
    auto value = environment(PACKAGE_PUBLIC_KEY_VARIABLE);
    return value ? std::string(trim_white_space(*value)) : std::string();
}

Result<song_requests::GroqEndpoint> groq_endpoint_from(EnvironmentLookup const& environment)
{
    std::optional<std::string> base_url;
    std::optional<std::string> extra_ca_file;
    if (environment) {
        base_url = environment("VANTO_GROQ_BASE_URL");
        extra_ca_file = environment("VANTO_EXTRA_CA_FILE");
    }
    auto endpoint = TRY(song_requests::groq_endpoint_with_base_url(base_url));
    if (extra_ca_file && !extra_ca_file->empty())
        endpoint.extra_ca_file = std::move(extra_ca_file);
    return endpoint;
}

Result<std::uint16_t> overlay_port_from(EnvironmentLookup const& environment)
{
    if (!environment)
        return DEFAULT_OVERLAY_PORT;
    auto value = environment(OVERLAY_PORT_VARIABLE);
    if (!value)
        return DEFAULT_OVERLAY_PORT;
    auto text = trim_white_space(*value);
    if (text.empty())
        return DEFAULT_OVERLAY_PORT;
    auto port = parse_port_number(text);
    if (!port)
        return fail_message(fmt::format("VANTO_OVERLAY_PORT is not a port number: {}", std::string(text)));
    return *port;
}

// Asio's own pool starts its threads in its constructor, and when the system refuses one (an
// address-space or process limit) the threads already started wait forever on a pool that was
// never stopped, so start-up hangs instead of ending with the limit's reason. The pool here
// starts with none; its threads are a group of ours that attach to it, and the group's stop
// stops the pool, so that a refused thread lets the others go before the error goes up.
struct ShellApp::Runtime {
    static constexpr std::size_t THREADS = 2;

    Runtime()
    {
        threads.start(THREADS, [this](std::size_t, std::stop_token const& stop) {
            std::stop_callback stop_pool(stop, [this] { pool.stop(); });
            pool.attach();
        });
    }
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;
    ~Runtime() { stop_and_join(); }

    void stop_and_join()
    {
        pool.stop();
        threads.stop_and_join();
    }

    boost::asio::thread_pool pool { 0 };
    // After the pool, so that its threads are joined before the pool goes.
    ThreadGroup threads;
};

ShellApp::ShellApp(std::shared_ptr<Shell> shell, std::shared_ptr<AppContext const> context, ShellOptions options)
    : m_shell(std::move(shell))
    , m_context(std::move(context))
    , m_options(std::move(options))
    , m_runtime(std::make_unique<Runtime>())
    , m_asset_pieces(overlay::asio_upload_timer(m_runtime->pool.get_executor()))
{
    if (!m_options.clock)
        m_options.clock = system_clock();
}

ShellApp::~ShellApp() { shutdown(); }

void ShellApp::shutdown()
{
    m_background.request_stop();
    if (auto songs = song_requests())
        songs->background->request_stop();
    // No request starts after this; the ones being answered finish first (a test event is
    // answered only once its row is committed, and the writer is still running).
    if (auto* server = overlay_server())
        server->stop();
    m_body_queue.stop();
    keep_dashboard_changes();
    m_async_queue.stop();
    m_background.stop_and_join();
    if (auto songs = song_requests())
        songs->background->stop_and_join();
    // The session tasks end where they stand. What they handed to the event writer is stored
    // when the live session goes: its writer finishes before the state it writes to.
    m_runtime->stop_and_join();
    live::finish_blocking_work(m_runtime->pool);
}

void ShellApp::keep_dashboard_changes()
{
    auto current = state();
    if (!current || m_dashboard_changes_settled.exchange(true))
        return;
    auto& kept = *current->kept_changes;
    if (!kept.wait_until_stored(DASHBOARD_CHANGES_QUIT_WAIT)) {
        log(fmt::format("quitting with {} dashboard changes kept in the state journal; the next start stores them",
            kept.kept_total()));
    }
    kept.stop();
}

boost::asio::any_io_executor ShellApp::runtime_executor() const { return m_runtime->pool.get_executor(); }

bool ShellApp::run_later(std::chrono::milliseconds pause, std::function<void()> work)
{
    if (m_background.stop_token().stop_requested())
        return false;
    auto failed = [this](std::exception_ptr const& error) {
        log(fmt::format("background work failed: {} thrown", thrown_type_name(error)));
    };
    if (pause <= std::chrono::milliseconds(0)) {
        m_async_queue.post(std::move(work), std::move(failed));
        return true;
    }
    // The queue and the runtime stop before the application goes, so neither runs this after.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_runtime->pool, pause);
    timer->async_wait([this, timer, work = std::move(work), failed = std::move(failed)](
                          boost::system::error_code const& error) mutable {
        if (!error)
            m_async_queue.post(std::move(work), std::move(failed));
    });
    return true;
}

std::shared_ptr<DesktopState> ShellApp::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void ShellApp::manage_state(std::shared_ptr<DesktopState> state)
{
    std::lock_guard lock(m_mutex);
    if (!m_state)
        m_state = std::move(state);
}

std::shared_ptr<overlay::OverlayContext const> ShellApp::overlay_context() const
{
    std::lock_guard lock(m_mutex);
    return m_overlay_context;
}

void ShellApp::set_overlay_context(overlay::OverlayContext context)
{
    std::lock_guard lock(m_mutex);
    m_overlay_context = std::make_shared<overlay::OverlayContext const>(std::move(context));
}

std::shared_ptr<cloud::CloudContext const> ShellApp::cloud_context() const
{
    std::lock_guard lock(m_mutex);
    return m_cloud_context;
}

void ShellApp::set_cloud_context(std::shared_ptr<cloud::CloudContext const> context)
{
    std::lock_guard lock(m_mutex);
    m_cloud_context = std::move(context);
}

live_session::LiveSessionHandle ShellApp::live_session() const
{
    std::lock_guard lock(m_mutex);
    return m_live_session;
}

void ShellApp::set_live_session(live_session::LiveSessionHandle live)
{
    std::lock_guard lock(m_mutex);
    m_live_session = std::move(live);
}

void ShellApp::keep_overlay_server(std::unique_ptr<overlay::OverlayServer> server)
{
    std::lock_guard lock(m_mutex);
    m_overlay_server = std::move(server);
}

song_requests::SongRequestHandle ShellApp::song_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_song_requests;
}

void ShellApp::keep_song_requests(song_requests::SongRequestHandle handle)
{
    std::lock_guard lock(m_mutex);
    m_song_requests = std::move(handle);
}

overlay::OverlayServer* ShellApp::overlay_server() const
{
    std::lock_guard lock(m_mutex);
    return m_overlay_server.get();
}

std::optional<std::filesystem::path> ShellApp::program_dir() const
{
    if (m_options.program_dir)
        return m_options.program_dir;
    auto program = running_program_path();
    if (!program || !program->has_parent_path())
        return std::nullopt;
    return program->parent_path();
}

void ShellApp::log(std::string_view message) const
{
    auto current = state();
    if (current) {
        append_log_line(current->data_dir, clock(), message);
        return;
    }
    if (auto folder = program_dir())
        append_line_to_file(*folder / LOG_FILE_NAME, format_log_line(clock().unix_ms(), message));
}

}
