/*
 * Keeps the windows, tray and exit code of a shell without a display as plain records: a window
 * call looks up a label and reads or changes its record. One mutex guards that state, and the
 * readers hand out copies, so no caller holds a pointer into the map. run() sleeps until
 * request_quit() or exit() wakes it; a quit runs the stored handler, and the loop ends once an
 * exit code is set. Calls that would need a page or a user check their arguments at most and keep
 * nothing.
 */
#include "platform/shell/headless/headless_shell.hpp"

#include "platform/shell/page_url.hpp"
#include "platform/shell/shell_operations.hpp"

#include <fmt/format.h>

namespace vanto {

namespace {

std::string missing_window_text(std::string_view label) { return fmt::format("window not found: {}", label); }

// Serves the map and its const form alike: the pointer is const when the map is. It points into
// the map, so it holds only while the caller keeps m_mutex locked and the window is not erased.
template<class Windows>
auto find_window(Windows& windows, std::string_view label) -> Result<decltype(&windows.begin()->second)>
{
    auto found = windows.find(label);
    if (found == windows.end())
        return fail_message(missing_window_text(label));
    return &found->second;
}

}

Result<void> HeadlessShell::create_window(WindowSettings const& settings)
{
    if (settings.label.empty())
        return fail_message("a window needs a label");
    std::lock_guard lock(m_mutex);
    // Checked under the same lock as the insertion below, so two threads creating the same label
    // cannot both succeed.
    if (m_windows.contains(settings.label))
        return fail_message(fmt::format("a window with label {} already exists", settings.label));
    HeadlessWindowState state;
    state.settings = settings;
    state.url
        = settings.page.kind == WindowPage::Kind::App ? app_page_url(settings.page.location) : settings.page.location;
    state.visible = settings.visible;
    // A window created hidden starts without focus, even if its settings ask for it.
    state.focused = settings.visible && settings.focus;
    m_windows.emplace(settings.label, std::move(state));
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

Result<void> HeadlessShell::show_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(m_windows, label));
    window->visible = true;
    return {};
}

Result<void> HeadlessShell::hide_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(m_windows, label));
    window->visible = false;
    // A hidden window loses the focus, and show_window() does not give it back.
    window->focused = false;
    return {};
}

Result<void> HeadlessShell::focus_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(m_windows, label));
    // The target loses the focus with the rest and gets it back below. The lookup comes first, so
    // an unknown label leaves the present focus alone.
    for (auto& [other_label, other] : m_windows)
        other.focused = false;
    window->focused = true;
    return {};
}

Result<void> HeadlessShell::unminimize_window(std::string_view label)
{
    // Nothing minimises a window without a display.
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(label))
        return fail_message(missing_window_text(label));
    return {};
}

Result<bool> HeadlessShell::is_window_visible(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto const* window = TRY(find_window(m_windows, label));
    return window->visible;
}

Result<void> HeadlessShell::close_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return fail_message(missing_window_text(label));
    m_windows.erase(found);
    return {};
}

Result<void> HeadlessShell::eval_script(std::string_view label, std::string_view)
{
    // No page runs the script, and keeping it would grow with every call.
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(label))
        return fail_message(missing_window_text(label));
    return {};
}

Result<std::string> HeadlessShell::current_url(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto const* window = TRY(find_window(m_windows, label));
    return window->url;
}

Result<void> HeadlessShell::navigate(std::string_view label, std::string_view url)
{
    // Needs no shared state, so it runs before the lock; a bad address is reported as such even
    // when the label is unknown too.
    if (!parse_page_url(url))
        return fail_message(fmt::format("not an absolute address: {}", url));
    std::lock_guard lock(m_mutex);
    auto* window = TRY(find_window(m_windows, label));
    window->url = std::string(url);
    return {};
}

// Without a display nobody closes a window, clicks the tray or starts a second instance
// that would hand its arguments over, so these handlers are never called.
void HeadlessShell::set_close_request_handler(CloseRequestHandler) { }

void HeadlessShell::set_tray_handler(TrayHandler) { }

void HeadlessShell::set_second_instance_handler(SecondInstanceHandler) { }

Result<void> HeadlessShell::emit_event(std::string_view event, Json const&)
{
    // No page listens; the event goes nowhere and nothing of it stays.
    if (!is_valid_event_name(event))
        return fail_message(fmt::format("invalid event name: {}", event));
    return {};
}

// No page exists to call a command or load an asset.
void HeadlessShell::set_access_check(AccessCheck) { }

void HeadlessShell::set_large_commands(std::vector<LargeCommand>) { }

void HeadlessShell::set_command_handler(CommandHandler) { }

void HeadlessShell::set_log(ShellLog) { }

void HeadlessShell::set_asset_resolver(AssetResolver) { }

Result<void> HeadlessShell::create_tray(TrayConfig const& config)
{
    std::lock_guard lock(m_mutex);
    // A second call fails and leaves the first configuration in place.
    if (m_tray)
        return fail_message("the tray icon exists already");
    m_tray = config;
    return {};
}

MessageBoxAnswer HeadlessShell::ask_yes_no(std::string_view, std::string_view) { return MessageBoxAnswer::No; }

void HeadlessShell::show_error(std::string_view, std::string_view) { }

Result<SingleInstanceRole> HeadlessShell::register_single_instance(std::string_view)
{
    // Nothing is registered, so each headless process counts as the primary one.
    return SingleInstanceRole::Primary;
}

Result<void> HeadlessShell::open_url(std::string_view url)
{
    // There is no browser to hand the address to; a refused address still fails the same way
    // as on the desktop.
    if (!is_openable_url(url))
        return fail_message(std::string(OPEN_URL_REFUSED_TEXT));
    return {};
}

void HeadlessShell::set_quit_request_handler(QuitRequestHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_quit_request_handler = std::move(handler);
}

void HeadlessShell::request_quit()
{
    std::lock_guard lock(m_mutex);
    // The flag stays set until run() clears it, so a request made before the loop starts is not
    // lost. Several requests before the loop wakes make one handler call.
    m_quit_requested = true;
    m_exited.notify_all();
}

int HeadlessShell::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_exited.wait(lock, [this] { return m_exit_code.has_value() || m_quit_requested; });
        // An exit code wins over a quit that is still pending: the handler is then not called.
        if (m_exit_code)
            return *m_exit_code;
        // The quit's handler runs here, on the loop's thread, as the desktop's does.
        m_quit_requested = false;
        // The handler is copied and called without the lock, because it may call exit(), which
        // locks m_mutex, and one thread must not lock a std::mutex twice. Without a handler
        // exit(0) sets the code, so the next wait returns at once.
        auto handler = m_quit_request_handler;
        lock.unlock();
        if (handler)
            handler();
        else
            exit(0);
        lock.lock();
    }
}

void HeadlessShell::exit(int code)
{
    std::lock_guard lock(m_mutex);
    // The first code stays: exit(1) followed by exit(0) makes run() return 1.
    if (m_exit_code)
        return;
    m_exit_code = code;
    m_exited.notify_all();
}

std::optional<HeadlessWindowState> HeadlessShell::window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::nullopt;
    return found->second;
}

std::vector<std::string> HeadlessShell::window_labels() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    labels.reserve(m_windows.size());
    // The map is ordered, so the labels come out sorted, not in order of creation.
    for (auto const& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

std::optional<TrayConfig> HeadlessShell::tray() const
{
    std::lock_guard lock(m_mutex);
    return m_tray;
}

std::optional<int> HeadlessShell::exit_code() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

}
