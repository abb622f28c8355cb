#pragma once

#include "app_context/app_context.hpp"
#include "common/clock.hpp"
#include "common/overlay_port.hpp"
#include "common/thread_group.hpp"
#include "dashboard_documents/kept_changes.hpp"
#include "live_session/live_session_app.hpp"
#include "overlay_server/asset_pieces.hpp"
#include "overlay_server/context.hpp"
#include "platform/key_protection.hpp"
#include "platform/shell/shell.hpp"
#include "shell/data_dir.hpp"
#include "shell/data_folder_lock.hpp"
#include "shell/settings_status.hpp"
#include "shell/task_queue.hpp"
#include "song_requests/context.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vanto {

struct DesktopState;

namespace cloud {
struct CloudContext;
}

namespace overlay {
class OverlayServer;
}

// How long a quit waits for dashboard changes that the database held up to be stored.
inline constexpr std::chrono::milliseconds DASHBOARD_CHANGES_QUIT_WAIT { 3000 };

// Whether set-up starts the background threads and tasks. Tests that drive the splash
// handoff and the watchdog themselves set up without them.
enum class BackgroundWorkers { Start, Skip };

// What the application is run with. The defaults are those of the real program.
struct ShellOptions {
    EnvironmentLookup environment = process_environment();
    std::shared_ptr<Clock const> clock = system_clock();
    // The protection of the local key; the running user's protection when empty.
    std::function<platform::KeyProtection()> key_protection;
    // The overlay server's port (VANTO_OVERLAY_PORT, default 18991; 0 picks a free port).
    std::uint16_t overlay_port = DEFAULT_OVERLAY_PORT;
    // The folder of the running program file (the logo is looked for there, the dock
    // failure log is written there); found from the process when empty.
    std::optional<std::filesystem::path> program_dir;
    // The cloud service's base URL as the settings status reports it.
    std::string cloud_base_url;
    // The overlay-package publisher's Ed25519 public key (64 hexadecimal digits); empty
    // keeps packages off.
    std::string package_public_key;
    BackgroundWorkers workers = BackgroundWorkers::Start;
    // The AI classifier's address (VANTO_GROQ_BASE_URL) and the extra CA it trusts.
    song_requests::GroqEndpoint groq;
    // The program file that supervises each yt-dlp run (see run_child_supervisor), so that a
    // program killed outright leaves nothing of yt-dlp behind. The program names its own file;
    // empty runs yt-dlp as a direct child, for hosts (tests) whose file is not the program.
    std::optional<std::filesystem::path> ytdlp_supervisor;
    // How the keeper of the pages' dashboard changes times its tries (see KeptChangesTiming).
    KeptChangesTiming kept_changes_timing {};
    // Lets a test replace operations of the services that the commands and the overlay
    // routes share, once set-up has built them from the subsystems; every operation must
    // still be there afterwards.
    std::function<void(overlay::OverlayServices&, std::shared_ptr<DesktopState> const&)> wire_services;
};

// The compiled-in cloud base URL, or VANTO_CLOUD_BASE_URL; trimmed, without trailing "/".
std::string cloud_base_url_from(EnvironmentLookup const& environment);

// VANTO_PACKAGE_PUBLIC_KEY trimmed; empty by default (no packages until the product has a key).
std::string package_public_key_from(EnvironmentLookup const& environment);

// The classifier's endpoint: VANTO_GROQ_BASE_URL over the default origin, trusting
// VANTO_EXTRA_CA_FILE as well; an unusable base URL is an error naming the variable.
Result<song_requests::GroqEndpoint> groq_endpoint_from(EnvironmentLookup const& environment);

// The overlay port from VANTO_OVERLAY_PORT (decimal 0..65535), else 18991.
Result<std::uint16_t> overlay_port_from(EnvironmentLookup const& environment);

// The application handle: the shell, the compiled-in context, the shared state once set-up
// has built it, the operations the commands call, and the queues that run command bodies
// off the event-loop thread. Shared by every callback, thread and task of the program.
class ShellApp : public std::enable_shared_from_this<ShellApp> {
public:
    ShellApp(std::shared_ptr<Shell> shell, std::shared_ptr<AppContext const> context, ShellOptions options);
    ~ShellApp();
    ShellApp(ShellApp const&) = delete;
    ShellApp& operator=(ShellApp const&) = delete;

    Shell& shell() const { return *m_shell; }
    std::shared_ptr<Shell> shared_shell() const { return m_shell; }
    AppContext const& context() const { return *m_context; }
    ShellOptions const& options() const { return m_options; }
    Clock const& clock() const { return *m_options.clock; }

    // The managed shared state: absent until set-up step 11.
    std::shared_ptr<DesktopState> state() const;
    void manage_state(std::shared_ptr<DesktopState> state);

    // The overlay server's context: the operations of the other subsystems as the commands
    // and the overlay routes both call them. Empty services until set-up wires them.
    std::shared_ptr<overlay::OverlayContext const> overlay_context() const;
    void set_overlay_context(overlay::OverlayContext context);

    // The cloud services' slice of the state, shared by the commands, the overlay routes and
    // the start-up task (one package sync at a time across all of them).
    std::shared_ptr<cloud::CloudContext const> cloud_context() const;
    void set_cloud_context(std::shared_ptr<cloud::CloudContext const> context);
    // The live session over the shared state: absent until set-up wires it. The commands
    // call it directly; the overlay routes reach it through the overlay context.
    live_session::LiveSessionHandle live_session() const;
    void set_live_session(live_session::LiveSessionHandle live);

    // The application's threads (the watchdog, the splash handoff, key presses) and its one
    // stop signal: every loop of the application watches `background().stop_token()`.
    ThreadGroup& background() { return m_background; }

    // Ends the application's work in order: the stop signal first, then no more requests
    // (the overlay server), the command queues, a wait of DASHBOARD_CHANGES_QUIT_WAIT at most
    // for the kept dashboard changes to be stored (what is left stays in the state journal for
    // the next start), the background threads, the song requests'
    // threads, the async runtime and its blocking work. Every thread is joined. Called once
    // the event loop has ended; the destructor calls it too. Not from one of the application's
    // own threads. The program requests its process-wide stop (common/process_stop.hpp)
    // before this, so that nothing joined here still waits on a child process, a transfer
    // or a queued sync; tests, which run many applications in one process, do not.
    void shutdown();

    // Sync command bodies that touch the database or start processes, one at a time in order.
    TaskQueue& body_queue() { return m_body_queue; }
    // Async commands and the start-up cloud task, concurrently.
    TaskQueue& async_queue() { return m_async_queue; }
    // Runs `work` on the async-command workers once `pause` has passed, timed on the async
    // runtime, for work that must not need a thread of its own (the system may refuse one under
    // a limit); false once the application is ending. What `work` holds must last as long as
    // the application: it is dropped unrun when the application ends first.
    bool run_later(std::chrono::milliseconds pause, std::function<void()> work);
    // run_later as the settings status takes it.
    RunLater later()
    {
        return [this](std::chrono::milliseconds pause, std::function<void()> work) {
            return run_later(pause, std::move(work));
        };
    }
    // The async runtime that runs the live session's tasks.
    boost::asio::any_io_executor runtime_executor() const;

    void keep_overlay_server(std::unique_ptr<overlay::OverlayServer> server);
    overlay::OverlayServer* overlay_server() const;

    // The song requests' handle over the shared state: absent until set-up wires it. The
    // AI worker holds it weakly and ends with the application.
    song_requests::SongRequestHandle song_requests() const;
    void keep_song_requests(song_requests::SongRequestHandle handle);

    // The data folder's lock: taken by set-up before the key and the database are opened,
    // and held until the application is gone.
    void keep_data_folder_lock(DataFolderLock lock) { m_data_folder_lock = std::move(lock); }
    DataFolderLock const& data_folder_lock() const { return m_data_folder_lock; }

    // The installation's identifier as this run knows it; its first store runs through later().
    ClientIdentity& client_identity() { return m_client_identity; }

    // The uploads whose pieces are on their way; their temporary files go with the application.
    overlay::AssetPieces& asset_pieces() { return m_asset_pieces; }

    // The folder of the running program file, when known.
    std::optional<std::filesystem::path> program_dir() const;

    // A log line to overlay-server.log: in the data directory once the state exists, beside
    // the program before that.
    void log(std::string_view message) const;

private:
    // Waits for the kept dashboard changes, then ends the thread that stores them.
    void keep_dashboard_changes();

    std::shared_ptr<Shell> m_shell;
    std::shared_ptr<AppContext const> m_context;
    ShellOptions m_options;
    // Before the state: given up only after the state's database is closed.
    DataFolderLock m_data_folder_lock;

    // Set by the first shutdown, which waits for the kept dashboard changes.
    std::atomic<bool> m_dashboard_changes_settled { false };
    mutable std::mutex m_mutex;
    std::shared_ptr<DesktopState> m_state;
    std::shared_ptr<overlay::OverlayContext const> m_overlay_context;
    std::shared_ptr<cloud::CloudContext const> m_cloud_context;
    live_session::LiveSessionHandle m_live_session;
    std::unique_ptr<overlay::OverlayServer> m_overlay_server;
    song_requests::SongRequestHandle m_song_requests;

    ClientIdentity m_client_identity;
    struct Runtime;
    std::unique_ptr<Runtime> m_runtime;
    // After the runtime, whose timers end the uploads that lie idle.
    overlay::AssetPieces m_asset_pieces;
    TaskQueue m_body_queue { 1 };
    TaskQueue m_async_queue { 4 };
    // Last, so that its threads, which use the members above, are joined first.
    ThreadGroup m_background;
};

using ShellHandle = std::shared_ptr<ShellApp>;

}
