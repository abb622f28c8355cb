#include "app_context/app_context.hpp"
#include "app_context/config.hpp"
#include "app_context/embedded_assets.hpp"
#include "overlay_server/server.hpp"
#include "platform/shell/headless/headless_shell.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"
#include "shell/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <pthread.h>
#include <string_view>
#include <thread>

namespace {

using namespace vanto;

enum class Backend { Desktop, Headless };

bool has_display()
{
    for (char const* name : { "DISPLAY", "WAYLAND_DISPLAY" }) {
        char const* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

Backend choose_backend(int argc, char** argv)
{
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--headless")
            return Backend::Headless;
    }
    return has_display() ? Backend::Desktop : Backend::Headless;
}

void print_line(std::string const& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// SIGINT and SIGTERM end a headless run with exit code 0. They are blocked in every thread
// and taken by one waiting thread, so that the exit request is made outside a signal handler.
sigset_t termination_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

void exit_on_termination_signal(std::shared_ptr<Shell> shell)
{
    std::thread([shell = std::move(shell)] {
        auto signals = termination_signals();
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        shell->exit(0);
    }).detach();
}

void report_running(ShellApp& app, Backend backend)
{
    auto state = app.state();
    if (state)
        print_line(fmt::format("Data directory: {}", state->data_dir.string()));
    auto* server = app.overlay_server();
    if (server) {
        std::string last_error;
        bool running = false;
        if (state) {
            if (auto status = state->overlay_server.lock()) {
                running = (*status)->running;
                last_error = (*status)->last_error;
            }
        }
        if (running)
            print_line(fmt::format("Overlay server listening on http://127.0.0.1:{}/", server->port()));
        else
            print_line(fmt::format("Overlay server is not running: {}", last_error));
    }
    if (backend == Backend::Headless)
        print_line("Running headless; stop with Ctrl+C.");
}

}

int main(int argc, char** argv)
{
    auto backend = choose_backend(argc, argv);
    if (backend == Backend::Desktop) {
        // FIXME: the GTK/WebKitGTK backend is not part of this build yet.
        std::fputs("The desktop shell is not available in this build; running headless.\n", stderr);
        backend = Backend::Headless;
    }

    auto signals = termination_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ShellOptions options;
    auto port = overlay_port_from(options.environment);
    if (!port) {
        std::fputs(fmt::format("{}\n", port.error().text()).c_str(), stderr);
        return 1;
    }
    options.overlay_port = *port;
    options.cloud_base_url = cloud_base_url_from(options.environment);

    auto shell = std::make_shared<HeadlessShell>(ShellAppInfo {
        std::string(PRODUCT_NAME),
        std::string(PRODUCT_VERSION),
        std::string(APP_IDENTIFIER),
    });
    exit_on_termination_signal(shell);

    print_line(fmt::format("{} {}", PRODUCT_NAME, PRODUCT_VERSION));
    return run_application(
        shell, std::move(options), [] { return build_app_context(embedded_asset_table()); },
        [backend](ShellApp& app) { report_running(app, backend); });
}
