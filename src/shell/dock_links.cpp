/*
 * Brings up the dock's control window and opens external addresses through the application's
 * shell. The steps run as a chain that stops at the first failure and returns it, so the open-dock
 * script is sent only once the window exists.
 */
#include "shell/dock_links.hpp"

#include "app_context/windows.hpp"
#include "shell/app.hpp"
#include "shell/external_url.hpp"

#include <fstream>

namespace vanto {

namespace {

// Each failure overwrites the last, and a missing folder or unwritable file is passed over in
// silence, so the caller still returns the creation error.
void write_dock_error_log(ShellApp& app, std::string const& text)
{
    auto folder = app.program_dir();
    if (!folder)
        return;
    std::ofstream file(*folder / DOCK_ERROR_LOG_FILE, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}

Result<void> open_dock_window(ShellApp& app)
{
    auto& shell = app.shell();
    if (shell.has_window(DOCK_CONTROL_WINDOW_LABEL)) {
        TRY(shell.show_window(DOCK_CONTROL_WINDOW_LABEL));
        TRY(shell.unminimize_window(DOCK_CONTROL_WINDOW_LABEL));
        TRY(shell.focus_window(DOCK_CONTROL_WINDOW_LABEL));
        return shell.eval_script(DOCK_CONTROL_WINDOW_LABEL, OPEN_DOCK_SCRIPT);
    }
    auto settings = dock_control_window_settings();
    // Created on demand it opens visible, like any new window.
    settings.visible = true;
    if (auto created = shell.create_window(settings); !created) {
        // Logged first, because the error is moved out by the return.
        write_dock_error_log(app, created.error().text());
        return fail(std::move(created).error());
    }
    return shell.eval_script(DOCK_CONTROL_WINDOW_LABEL, OPEN_DOCK_SCRIPT);
}

Result<void> open_external_url_body(ShellApp& app, std::string_view address)
{
    auto url = TRY(normalize_external_url(address));
    return app.shell().open_url(url);
}

}
