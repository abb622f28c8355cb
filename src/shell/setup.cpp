#include "shell/setup.hpp"

#include "cloud/startup_sync.hpp"
#include "live_session/live_session_app.hpp"
#include "overlay_server/asset_pieces.hpp"
#include "overlay_server/server.hpp"
#include "shell/app.hpp"
#include "shell/dashboard_watchdog.hpp"
#include "shell/desktop_state.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "shell/wiring/game_services.hpp"
#include "shell/wiring/live_session_services.hpp"
#include "shell/wiring/package_services.hpp"
#include "shell/wiring/song_request_services.hpp"
#include "song_requests/ai_worker.hpp"
#include "store/database.hpp"
#include "store/local_key.hpp"
#include "store/unreadable_rows.hpp"

#include <cstdio>
#include <fmt/format.h>

namespace vanto {

namespace {

Result<void> create_folder(std::filesystem::path const& path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return fail(AppError::io(error));
    return {};
}

platform::KeyProtection key_protection_of(ShellApp const& app)
{
    if (app.options().key_protection)
        return app.options().key_protection();
    return platform::KeyProtection::for_this_user();
}

// What a start that had to replace the local key tells the user: which file was set aside
// and why, and what it took with it.
std::string replaced_key_notice(store::ReplacedKeyFile const& replaced, store::Database& database)
{
    auto lost = store::describe_rows_sealed_before_new_key(database);
    return fmt::format("The local key file could not be used ({}); it was set aside as {} and a new key replaces "
                       "it. What was sealed under the old key can no longer be read: {}. It reads as absent and stays "
                       "in the database until a change of yours replaces it.",
        replaced.reason, replaced.set_aside.string(),
        lost ? *lost : fmt::format("not counted ({})", lost.error().text()));
}

}

Result<void> wire_overlay_context(std::shared_ptr<ShellApp> const& app)
{
    auto state = app->state();
    if (!state)
        return fail_message("The overlay services need the shared state.");
    std::weak_ptr<ShellApp> weak = app;
    auto const port = app->options().overlay_port;

    auto songs = wiring::song_request_handle(state, app->options().groq);
    app->keep_song_requests(songs);
    live_session::LiveSessionAppOptions live_options;
    live_options.emit = [shell = app->shared_shell()](
                            std::string_view name, Json const& payload) { return shell->emit_event(name, payload); };
    live_options.detect_song_request
        = [songs](Json const& payload) { return wiring::detect_song_request_hook(songs, payload); };
    live_options.log = [weak](std::string_view line) {
        if (auto strong = weak.lock())
            strong->log(line);
    };
    auto live = live_session::make_live_session_app(
        wiring::live_session_state(state), app->runtime_executor(), std::move(live_options));
    app->set_live_session(live);
    auto cloud_context
        = wiring::make_cloud_context(state, app->options().cloud_base_url, app->options().package_public_key);
    app->set_cloud_context(cloud_context);
    auto served_port = [weak, port]() -> std::uint16_t {
        auto strong = weak.lock();
        auto current = strong ? strong->overlay_context() : nullptr;
        return current ? current->port : port;
    };

    // No upload of this run has begun yet: a temporary file in an upload folder is an earlier run's.
    overlay::remove_upload_leftovers(state->data_dir);
    overlay::OverlayContext context;
    context.data_dir = state->data_dir;
    context.clock = state->clock;
    context.port = port;
    context.state = wiring::overlay_state_refs(*state);
    context.services = overlay::OverlayServices {
        .kv = wiring::desktop_kv_store(state),
        .shell = wiring::shell_services(state, weak),
        .live = wiring::live_session_services(live),
        .songs = wiring::song_request_services(state, songs, port, app->options().ytdlp_supervisor),
        .game = wiring::game_services(state),
        .cloud = wiring::cloud_services(state, cloud_context, served_port),
        .assets = wiring::asset_services(weak),
        .append_log_line = wiring::overlay_log_line(state),
    };
    if (app->options().wire_services)
        app->options().wire_services(context.services, state);
    TRY(wiring::require_overlay_services_wired(context.services));
    app->set_overlay_context(std::move(context));
    return {};
}

// Every thread of the start but the overlay server's, which starts after them: a start that a
// limit cuts short (a thread's stack where little address space is left) ends naming the limit
// before anything has answered on the port.
void spawn_background_threads(std::shared_ptr<ShellApp> const& app, std::int64_t start_monotonic_ms)
{
    // The watchdog holds the application only for the length of a check, so that the
    // application's end is never held up by it; the clock it pauses on is its own share.
    app->background().spawn([weak = std::weak_ptr<ShellApp>(app), clock = app->options().clock](
                                std::stop_token stop) { dashboard_watchdog_loop(weak, *clock, stop); });
    if (auto songs = app->song_requests())
        song_requests::spawn_ai_worker_thread(songs);
    app->background().spawn([weak = std::weak_ptr<ShellApp>(app), start_monotonic_ms](std::stop_token stop) {
        if (auto strong = weak.lock())
            splash_handoff(*strong, start_monotonic_ms, stop);
    });
}

void start_overlay_server(std::shared_ptr<ShellApp> const& app)
{
    auto context = app->overlay_context();
    if (!context)
        return;
    overlay::OverlayServerOptions options;
    options.port = app->options().overlay_port;
    auto server = std::make_unique<overlay::OverlayServer>(*context, options);
    // A failed bind is logged and recorded in the server status by the server itself;
    // the program keeps running, as it would with the listener thread failing.
    auto started = server->start();
    app->data_folder_lock().record_port(server->port());
    if (started && server->port() != context->port) {
        // A free port picked at bind time is the one the commands report too.
        auto bound = *context;
        bound.port = server->port();
        app->set_overlay_context(std::move(bound));
    }
    app->keep_overlay_server(std::move(server));
}

void post_startup_sync(std::shared_ptr<ShellApp> const& app)
{
    // Its requests block for up to their time-outs, so it runs on the async-command workers
    // and never on the live session's runtime.
    if (auto cloud_context = app->cloud_context()) {
        app->async_queue().post([cloud_context] { cloud::startup_sync_task(*cloud_context); },
            [weak_app = std::weak_ptr<ShellApp>(app)](std::exception_ptr const& error) {
                if (auto app = weak_app.lock())
                    app->log(fmt::format("start-up cloud sync failed: {} thrown", thrown_type_name(error)));
            });
    }
}

Result<void> claim_data_folder(ShellApp& app)
{
    if (app.data_folder_lock().held())
        return {};
    // Before anything is written: every file of the data folder is the user's alone.
    restrict_new_file_modes();
    auto data_dir = TRY(resolve_app_data_dir(app.options().environment));
    TRY(create_private_folder(data_dir));
    // Before anything in the folder is read or written: a second program stops here.
    app.keep_data_folder_lock(TRY(DataFolderLock::take(data_dir, app.options().overlay_port)));
    return {};
}

Result<void> setup_app(std::shared_ptr<ShellApp> const& app)
{
    auto const& options = app->options();
    auto start = app->clock().monotonic_ms();

    TRY(claim_data_folder(*app));
    auto legacy = legacy_data_dir(options.environment);
    auto data_dir = TRY(resolve_app_data_dir(options.environment));
    if (legacy)
        TRY(migrate_legacy_data(*legacy, data_dir));
    for (auto const* folder : SETUP_FOLDERS)
        TRY(create_folder(data_dir / folder));
    // Before the key and the database are opened: an older version left them 0644.
    TRY(make_data_folder_private(data_dir));

    auto key = TRY(store::load_local_key_reporting(data_dir / "secret", key_protection_of(*app), app->clock()));
    TRY(refuse_shared_database_files(data_dir));
    auto database = TRY(store::open_database(data_dir / "vanto.db"));
    std::optional<std::string> key_notice;
    if (key.replaced)
        key_notice = replaced_key_notice(*key.replaced, database);
    auto state = std::make_shared<DesktopState>(
        data_dir, std::move(database), key.key, options.clock, options.kept_changes_timing);
    // Before the server listens and before anything reads a document: what the last run took
    // from the pages and could not store is kept and applied to every read, and stored by the
    // keeper's thread, which the start does not wait for.
    state->kept_changes->start();

    app->manage_state(state);
    // The sweeps of unnamed uploads run on the async workers, never on a request's thread.
    state->uploads.run_sweeps_with(app->later());
    if (key_notice) {
        (void)std::fputs(fmt::format("{}\n", *key_notice).c_str(), stderr);
        app->log(*key_notice);
    }
    TRY(wire_overlay_context(app));

    TRY(open_splashscreen(*app, data_dir));
    TRY(build_tray(*app));

    if (options.workers == BackgroundWorkers::Start) {
        spawn_background_threads(app, start);
        start_overlay_server(app);
        post_startup_sync(app);
    }
    return {};
}

}
