#include "app_context/app_context.hpp"
#include "app_context/config.hpp"
#include "app_context/embedded_assets.hpp"
#include "common/allocator_settings.hpp"
#include "common/app_error.hpp"
#include "common/file_descriptor.hpp"
#include "overlay_server/server.hpp"
#include "platform/child_supervisor.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process_limits.hpp"
#include "platform/shell/gtk/gtk_module.hpp"
#include "platform/shell/headless/headless_shell.hpp"
#include "shell/app.hpp"
#include "shell/data_dir.hpp"
#include "shell/desktop_state.hpp"
#include "shell/overlay_port_notice.hpp"
#include "shell/run.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A standard output or error that cannot be written to leaves nobody to tell, so these
// writes' results are not checked.
void print_line(std::string const& line)
{
    (void)std::fputs(line.c_str(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

// SIGINT, SIGTERM and SIGHUP (the terminal of a run closing, a logout) ask the shell to quit
// as the tray's Quit does, in either mode: the pages store what they still hold, within the
// quit's bound, and the program ends through its destructors with exit code 0, answering every
// request still waiting. A SIGHUP the program was started with ignored (nohup) stays ignored:
// that run was meant to outlive its terminal. Threads of libraries may run with any signal
// mask, so the handler only writes a byte to a pipe (all a handler may safely do) and one
// waiting thread hands the request to the shell, which handles it on its event loop. The
// children's exec gives them the default action back for every signal handled here.
volatile std::sig_atomic_t termination_write_end = -1;

extern "C" void on_termination_signal(int)
{
    char byte = 1;
    auto saved_errno = errno;
    (void)!::write(termination_write_end, &byte, 1);
    errno = saved_errno;
}

class ExitOnTerminationSignal {
public:
    ExitOnTerminationSignal() = default;
    ExitOnTerminationSignal(ExitOnTerminationSignal const&) = delete;
    ExitOnTerminationSignal& operator=(ExitOnTerminationSignal const&) = delete;

    bool install(std::shared_ptr<Shell> shell)
    {
        int ends[2] = { -1, -1 };
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        m_read_end = FileDescriptor(ends[0]);
        m_write_end = FileDescriptor(ends[1]);
        termination_write_end = m_write_end.get();
        struct sigaction action { };
        action.sa_handler = on_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction hangup { };
        m_hangup_handled = ::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN;
        if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0
            || (m_hangup_handled && ::sigaction(SIGHUP, &action, nullptr) != 0)) {
            restore_default_handlers();
            return false;
        }
        m_installed = true;
        m_reader = std::jthread([shell = std::move(shell), read_end = m_read_end.get()](std::stop_token stop) {
            char byte = 0;
            while (::read(read_end, &byte, 1) < 0 && errno == EINTR) { }
            // The destructor wakes the reader the same way; that is no signal.
            if (stop.stop_requested())
                return;
            shell->request_quit();
        });
        return true;
    }

    // The handlers go before the pipe closes, so that a late signal never writes to a
    // descriptor number that something else has opened since.
    ~ExitOnTerminationSignal()
    {
        if (m_installed)
            restore_default_handlers();
        if (m_reader.joinable()) {
            m_reader.request_stop();
            char byte = 0;
            (void)!::write(m_write_end.get(), &byte, 1);
            m_reader.join();
        }
    }

private:
    void restore_default_handlers() const
    {
        // Only fails for a signal number that cannot be caught, which these are not.
        (void)std::signal(SIGINT, SIG_DFL);
        (void)std::signal(SIGTERM, SIG_DFL);
        if (m_hangup_handled)
            (void)std::signal(SIGHUP, SIG_DFL);
        termination_write_end = -1;
    }

    FileDescriptor m_read_end;
    FileDescriptor m_write_end;
    bool m_installed = false;
    bool m_hangup_handled = false;
    std::jthread m_reader;
};

void print_error_line(std::string const& line) { (void)std::fputs((line + "\n").c_str(), stderr); }

// The line that ends the program, made in place so that writing it allocates nothing and
// goes out in one write: a line written in parts by two threads at once would come out mixed.
class FinalLine {
public:
    void add(std::string_view part) noexcept
    {
        auto const taken = std::min(part.size(), m_text.size() - m_size);
        std::copy_n(part.data(), taken, m_text.data() + m_size);
        m_size += taken;
    }
    void write() const noexcept { (void)!::write(STDERR_FILENO, m_text.data(), m_size); }

private:
    std::array<char, 512> m_text {};
    std::size_t m_size = 0;
};

// Set by the first thread that ends the program; any other that gets there meanwhile waits
// for the end it has begun, so that one line is written.
std::atomic_flag program_ending;

// Whatever reaches std::terminate (an exception that left a thread's body, one thrown where
// none may pass) ends the program with one line and status 1, rather than an abort that
// names nothing. The line is written without allocating where memory is what ran out.
[[noreturn]] void end_on_terminate() noexcept
{
    if (program_ending.test_and_set()) {
        while (true)
            ::pause();
    }
    FinalLine line;
    line.add(PRODUCT_NAME);
    line.add(" ended: ");
    auto thrown = std::current_exception();
    if (!thrown) {
        line.add("std::terminate was called without an exception\n");
    } else {
        try {
            std::rethrow_exception(thrown);
        } catch (std::bad_alloc const&) {
            line.add("out of memory where nothing could answer it (std::bad_alloc thrown)\n");
        } catch (...) {
            try {
                line.add(thrown_type_name(thrown));
            } catch (...) {
                line.add("an exception");
            }
            line.add(" thrown where nothing could handle it\n");
        }
    }
    line.write();
    std::_Exit(EXIT_FAILURE);
}

// An overlay server that cannot start ends the program with status 1 instead of leaving it
// running with nothing to serve: headless the server is all the program is for, and on the
// desktop every overlay, the Dock and the pages' own requests need it. The desktop program
// first tells the streamer in a window (overlay_port_notice.hpp).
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
        if (running) {
            print_line(fmt::format("Overlay server listening on http://127.0.0.1:{}/", server->port()));
        } else {
            // The server tells what stopped it: a limit of the process (then the limit is what to
            // change), the port (taken, or not ours), or something else, which no advice about
            // the port would mend.
            auto const failure = server->start_failure();
            std::string line;
            std::string notice;
            if (failure.limit) {
                line = overlay_limit_line(*failure.limit, last_error);
                notice = overlay_limit_notice(*failure.limit, line);
            } else if (failure.at_port) {
                line = overlay_port_unavailable_line(server->port(), last_error);
                notice = overlay_port_unavailable_notice(server->port(), last_error);
            } else {
                line = overlay_start_failed_line(last_error);
                notice = overlay_start_failed_notice(line);
            }
            print_error_line(line);
            if (backend == Backend::Desktop)
                end_without_overlay_server(app, notice);
            app.shell().exit(1);
            return;
        }
    }
    if (backend == Backend::Headless)
        print_line("Running headless; stop with Ctrl+C.");
}

std::string start_failure_reason(std::error_code error)
{
    if (auto limit = limit_behind(error))
        return limit_reason(*limit);
    return fmt::format("{} could not start: {}", PRODUCT_NAME, error.message());
}

// Everything after the process-wide settings. A limit the user set (descriptors, processes,
// memory) can make any of it fail by throwing from a library (an event loop without an
// eventfd, a thread that cannot be created); main turns that into one line and status 1.
int run_program(int argc, char** argv)
{
    ShellOptions options;
    auto port = overlay_port_from(options.environment);
    if (!port) {
        (void)std::fputs(fmt::format("{}\n", port.error().text()).c_str(), stderr);
        return 1;
    }
    options.overlay_port = *port;
    options.cloud_base_url = cloud_base_url_from(options.environment);
    options.package_public_key = package_public_key_from(options.environment);
    auto groq = groq_endpoint_from(options.environment);
    if (!groq) {
        (void)std::fputs(fmt::format("{}\n", groq.error().text()).c_str(), stderr);
        return 1;
    }
    options.groq = std::move(*groq);
    // This very file, even when it has been replaced on disk since it started.
    options.ytdlp_supervisor = "/proc/self/exe";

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
            (void)std::fputs(
                fmt::format("The desktop shell could not start ({}); running headless.\n", desktop.error().text())
                    .c_str(),
                stderr);
            backend = Backend::Headless;
        }
    }
    if (backend == Backend::Headless)
        shell = std::make_shared<HeadlessShell>();
    // Declared after the shell, so that the reader that calls it ends first.
    ExitOnTerminationSignal signals;
    if (!signals.install(shell))
        (void)std::fputs(
            "Stopping by signal is not available: SIGINT, SIGTERM and SIGHUP end the process at once.\n", stderr);

    print_line(fmt::format("{} {}", PRODUCT_NAME, PRODUCT_VERSION));
    return run_application(
        shell, std::move(options), [] { return build_app_context(embedded_asset_table()); },
        [backend](ShellApp& app) { report_running(app, backend); });
}

}

int main(int argc, char** argv)
{
    // The program's own children (a key press, a yt-dlp supervisor) run as they were started:
    // the settings below are the program's, which its children do not get.
    if (auto pressed = run_key_press_child(std::vector<std::string_view>(argv + 1, argv + argc)))
        return *pressed;
    if (auto supervised = run_child_supervisor(std::vector<std::string_view>(argv + 1, argv + argc)))
        return *supervised;
    // Before any thread starts, so that every thread's end goes through it.
    std::set_terminate(end_on_terminate);
    // A peer that goes away while a reply is being written (a download cut short, a page
    // closed) must cost only its own connection: file replies go out through sendfile(),
    // which cannot be told MSG_NOSIGNAL. This runs before any thread exists, so every thread
    // inherits it; children get the default back before they exec.
    (void)std::signal(SIGPIPE, SIG_IGN);
    // A file that reaches the size limit the user set fails its write (EFBIG), which the store
    // reports, instead of the signal killing the program without a word. Children get the
    // default back before they exec.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // The overlay server sizes its connection bound by the limit it finds.
    (void)raise_descriptor_limit();
    keep_freed_memory_for_reuse();
    keep_reserve_for_allocation_failures();
    if (has_argument(argc, argv, "--version")) {
        print_line(fmt::format("{} {}", PRODUCT_NAME, PRODUCT_VERSION));
        return 0;
    }
    try {
        return run_program(argc, argv);
    } catch (std::system_error const& error) {
        print_error_line(start_failure_reason(error.code()));
    } catch (boost::system::system_error const& error) {
        print_error_line(start_failure_reason(error.code()));
    } catch (std::bad_alloc const&) {
        print_error_line(limit_reason(ProcessLimit::Memory));
    }
    return 1;
}
