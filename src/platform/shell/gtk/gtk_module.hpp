#pragma once

// The GTK backend is a module of its own (GTK_SHELL_MODULE_FILE beside the program), loaded
// only when the program opens windows: a headless run never maps GTK, WebKitGTK or their
// hundred-odd libraries.

#include "common/app_error.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace vanto {

inline constexpr char const* GTK_SHELL_MODULE_FILE = "vanto-shell-gtk.so";
inline constexpr char const* GTK_SHELL_MODULE_SYMBOL = "vanto_gtk_shell_module";

// Raised whenever the Shell interface or this entry changes, so that a module of another
// build is refused instead of called through a different layout.
inline constexpr std::uint32_t GTK_SHELL_MODULE_INTERFACE = 2;

// What the module exports under GTK_SHELL_MODULE_SYMBOL.
struct GtkShellModuleEntry {
    std::uint32_t interface_revision;
    char const* build_version;
    Result<std::unique_ptr<Shell>> (*make_shell)(ShellAppInfo app_info, GtkShellOptions options);
};

// The module's path: GTK_SHELL_MODULE_FILE in the folder of the running program.
std::filesystem::path gtk_shell_module_path();

// Loads the module (never unloaded, as GTK cannot be) and makes the
// desktop shell with it. Fails with a text that names the module and the reason when the
// module is missing, broken or of another build, or when GTK cannot open the display.
Result<std::unique_ptr<Shell>> load_gtk_shell(ShellAppInfo app_info, GtkShellOptions options = {});

// The same with the module at a given path.
Result<std::unique_ptr<Shell>> load_gtk_shell_module(
    std::filesystem::path const& module, ShellAppInfo app_info, GtkShellOptions options = {});

}
