#include "app_context/app_context.hpp"
#include "app_context/config.hpp"
#include "app_context/embedded_assets.hpp"
#include "overlay_server/server.hpp"
#include "platform/shell/gtk/gtk_module.hpp"
#include "platform/shell/headless/headless_shell.hpp"
#include "shell/app.hpp"
#include "shell/data_dir.hpp"
#include "shell/desktop_state.hpp"
#include "shell/run.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string_view>
#include <thread>
#include <unistd.h>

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

bool has_argument(int argc, char** argv, std::string_view wanted)
{
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == wanted)
            return true;
    }
    return false;
}

Backend choose_backend(int argc, char** argv)
{
    if (has_argument(argc, argv, "--headless"))
        return Backend::Headless;
    return has_display() ? Backend::Desktop : Backend::Headless;
}

void print_line(std::string const& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// SIGINT and SIGTERM end a headless run with exit code 0. Threads of libraries may run
// with any signal mask, so the handler only writes a byte to a pipe (all a handler may
// safely do) and one waiting thread makes the exit request.
int termination_pipe[2] = { -1, -1 };

extern "C" void on_termination_signal(int)
{
    char byte = 1;
    auto saved_errno = errno;
    (void)!::write(termination_pipe[1], &byte, 1);
    errno = saved_errno;
}

bool exit_on_termination_signal(std::shared_ptr<Shell> shell)
{
    if (::pipe2(termination_pipe, O_CLOEXEC) != 0)
        return false;
    struct sigaction action { };
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return false;
    std::thread([shell = std::move(shell)] {
        char byte = 0;
        while (::read(termination_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        shell->exit(0);
    }).detach();
    return true;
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
    if (has_argument(argc, argv, "--version")) {
        print_line(fmt::format("{} {}", PRODUCT_NAME, PRODUCT_VERSION));
        return 0;
    }

    ShellOptions options;
    auto port = overlay_port_from(options.environment);
    if (!port) {
        std::fputs(fmt::format("{}\n", port.error().text()).c_str(), stderr);
        return 1;
    }
    options.overlay_port = *port;
    options.cloud_base_url = cloud_base_url_from(options.environment);
    options.package_public_key = package_public_key_from(options.environment);
    auto groq = groq_endpoint_from(options.environment);
    if (!groq) {
        std::fputs(fmt::format("{}\n", groq.error().text()).c_str(), stderr);
        return 1;
    }
    options.groq = std::move(*groq);

    ShellAppInfo app_info { std::string(PRODUCT_NAME), std::string(PRODUCT_VERSION), std::string(APP_IDENTIFIER) };
    auto backend = choose_backend(argc, argv);
    std::shared_ptr<Shell> shell;
    if (backend == Backend::Desktop) {
        // The web views keep their storage (local storage, cookies, caches) under the data
        // directory; set-up itself reports a data directory that cannot be resolved.
        GtkShellOptions gtk_options;
        if (auto data_dir = resolve_app_data_dir(options.environment))
            gtk_options.web_data_dir = *data_dir / "webview";
        auto desktop = load_gtk_shell(app_info, std::move(gtk_options));
        if (desktop) {
            shell = std::move(*desktop);
        } else {
            std::fputs(fmt::format("The desktop shell could not start ({}); running headless.\n", desktop.error().text()).c_str(), stderr);
            backend = Backend::Headless;
        }
    }
    if (backend == Backend::Headless) {
        shell = std::make_shared<HeadlessShell>(app_info);
        if (!exit_on_termination_signal(shell))
            std::fputs("Stopping by signal is not available: SIGINT and SIGTERM end the process at once.\n", stderr);
    }

    print_line(fmt::format("{} {}", PRODUCT_NAME, PRODUCT_VERSION));
    auto code = run_application(
        shell, std::move(options), [] { return build_app_context(embedded_asset_table()); },
        [backend](ShellApp& app) { report_running(app, backend); });
    // Background threads are never stopped or joined: end the process without running the
    // destructors of what they still use.
    std::fflush(nullptr);
    std::_Exit(code);
}
