#include "shell/run.hpp"

#include "app_context/access_table.hpp"
#include "app_context/windows.hpp"
#include "common/process_stop.hpp"
#include "live_session/hotkeys.hpp"
#include "live_session/live_session_app.hpp"
#include "platform/process_limits.hpp"
#include "shell/commands.hpp"
#include "shell/data_folder_lock.hpp"
#include "shell/overlay_port_notice.hpp"
#include "shell/setup.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <pthread.h>
#include <system_error>

namespace vanto {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

struct ContextJob {
    std::function<Result<AppContext>()> const* build = nullptr;
    std::optional<Result<AppContext>> result;
};

void* run_context_job(void* argument)
{
    auto* job = static_cast<ContextJob*>(argument);
    job->result.emplace((*job->build)());
    return nullptr;
}

// Set-up's error on standard error, and its exit code.
int refuse_setup(ShellApp& app, AppError const& error)
{
    auto const& line = error.text();
    (void)std::fputs(fmt::format("{}\n", line).c_str(), stderr);
    // Someone who started a second program from the desktop's menu has no terminal to read the
    // line in; a program without windows shows nothing more.
    if (error.is(AppError::Reason::InUse))
        end_before_pages_run(app, data_folder_in_use_notice(line));
    return SETUP_FAILURE_EXIT_CODE;
}

}

std::optional<AppContext> build_context_on_large_stack(std::function<Result<AppContext>()> const& build)
{
    ContextJob job;
    job.build = &build;
    pthread_attr_t attributes;
    pthread_t thread;
    int error = pthread_attr_init(&attributes);
    if (error == 0)
        error = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES);
    if (error == 0)
        error = pthread_create(&thread, &attributes, run_context_job, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // A thread refused under a limit the user set: the limit is what to change, told by the
        // program's entry with status 1, as for every other thread a limit refuses.
        if (limit_behind(error))
            throw std::system_error(error, std::generic_category(), "the context's thread");
        (void)std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        auto reason = job.result ? job.result->error().text() : std::string("no result");
        (void)std::fputs(
            fmt::format("The generated application context failed during creation: {}\n", reason).c_str(), stderr);
        return std::nullopt;
    }
    return std::move(**job.result);
}

void on_second_instance(ShellApp& app) { show_window(app, MAIN_WINDOW_LABEL); }

void install_shell_hooks(std::shared_ptr<ShellApp> const& app)
{
    auto& shell = app->shell();
    std::weak_ptr<ShellApp> weak = app;
    shell.set_second_instance_handler([weak](std::vector<std::string> const&) {
        if (auto strong = weak.lock())
            on_second_instance(*strong);
    });
    shell.set_close_request_handler([weak](std::string const& label) {
        auto strong = weak.lock();
        return strong ? on_main_window_event(*strong, label) : CloseDecision::Allow;
    });
    // A signal ends the program as the tray's Quit does, so that a logout keeps what the pages
    // still hold.
    shell.set_quit_request_handler([weak] {
        if (auto strong = weak.lock())
            quit_app(*strong);
    });
    shell.set_log([weak](std::string const& line) {
        if (auto strong = weak.lock())
            strong->log(line);
    });
    if (app->context().access_table)
        shell.set_access_check(make_access_check(app->context().access_table));
    shell.set_large_commands(large_commands());
    shell.set_command_handler([weak](CommandCall const& call, CommandResponder const& responder) {
        auto strong = weak.lock();
        if (!strong)
            return CommandHandled::No;
        return invoke_handler(strong, call, responder);
    });
    if (app->context().assets) {
        auto const* assets = app->context().assets.get();
        shell.set_asset_resolver([assets, weak](std::string_view path) -> std::optional<AssetResponse> {
            if (!weak.lock())
                return std::nullopt;
            auto resolved = resolve_asset(*assets, path);
            if (!resolved)
                return std::nullopt;
            return AssetResponse { std::move(resolved->bytes), std::move(resolved->content_type) };
        });
    }
}

Result<void> create_configured_windows(ShellApp& app)
{
    for (auto const& window : app.context().config.windows) {
        if (window.create_at_start)
            TRY(app.shell().create_window(window));
    }
    return {};
}

int run_application(std::shared_ptr<Shell> const& shell, ShellOptions options,
    std::function<Result<AppContext>()> const& build_context, std::function<void(ShellApp&)> const& on_running)
{
    // A failed guard leaves this process as the only one it knows of.
    if (auto role = shell->register_single_instance(APP_IDENTIFIER); role && *role == SingleInstanceRole::Secondary)
        return 0;

    auto context = build_context_on_large_stack(build_context);
    if (!context)
        return CONTEXT_FAILURE_EXIT_CODE;

    auto app = std::make_shared<ShellApp>(
        shell, std::make_shared<AppContext const>(std::move(*context)), std::move(options));
    install_shell_hooks(app);
    // Before the windows, whose web engine writes into the data folder.
    if (auto claimed = claim_data_folder(*app); !claimed)
        return refuse_setup(*app, claimed.error());
    if (auto created = create_configured_windows(*app); !created) {
        (void)std::fputs(
            fmt::format("error while running VANTO desktop app: {}\n", created.error().text()).c_str(), stderr);
        return CONTEXT_FAILURE_EXIT_CODE;
    }
    if (auto set_up = setup_app(app); !set_up)
        return refuse_setup(*app, set_up.error());
    if (on_running)
        on_running(*app);
    auto code = shell->run();
    // The program's stop goes first, whatever ended the loop (the tray's quit, SIGINT,
    // SIGTERM, SIGHUP): it kills the child processes, aborts the transfers and lets queued work give
    // up, so that what is stopped and joined below has nothing left to wait for.
    request_process_stop();
    // Every thread of the application ends here, on this thread, while this handle keeps the
    // application alive; the handle then goes last, and its destructors store what the live
    // session still holds and close the database.
    app->shutdown();
    return code;
}

std::optional<int> run_key_press_child(std::vector<std::string_view> const& arguments)
{
    if (arguments.empty() || arguments.front() != live_session::PRESS_KEYS_ARGUMENT)
        return std::nullopt;
    return live_session::press_keys_command(std::vector<std::string_view>(arguments.begin() + 1, arguments.end()));
}

}
