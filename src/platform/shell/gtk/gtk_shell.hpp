#pragma once

#include "common/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace vanto {

struct GtkShellOptions {
    // Where the web views keep their persistent data (local storage, cookies, caches). The
    // web view's own default folder when absent.
    std::optional<std::filesystem::path> web_data_dir;
};

// The desktop backend of the shell: GTK 3 windows holding WebKitGTK web views, an
// AppIndicator tray icon, GtkMessageDialog questions and a GApplication single-instance
// guard. Must be called on the thread that will call run(): that thread becomes the GTK
// thread, and every other thread's calls are carried over to it. Fails when GTK cannot open
// the display.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellAppInfo app_info, GtkShellOptions options = {});

}
