#include "platform/shell/gtk/gtk_module.hpp"

#include <cstring>
#include <dlfcn.h>
#include <fmt/format.h>
#include <string_view>
#include <system_error>

namespace vanto {

namespace {

// The entry of the loaded module, or why it could not be loaded. The module stays mapped
// for the rest of the process: the shell it makes runs its code.
Result<GtkShellModuleEntry const*> open_module(std::filesystem::path const& path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return fail_message(fmt::format("the desktop module {} is missing", path.string()));
    // RTLD_NOW finds a missing library or symbol here rather than in the middle of a call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        char const* error_text = ::dlerror();
        std::string_view reason = error_text ? error_text : "unknown error";
        // The loader's text starts with the path, which the line names already.
        if (auto prefix = path.string() + ": "; reason.starts_with(prefix))
            reason.remove_prefix(prefix.size());
        return fail_message(fmt::format("the desktop module {} could not be loaded: {}", path.string(), reason));
    }
    auto const* entry = static_cast<GtkShellModuleEntry const*>(::dlsym(handle, GTK_SHELL_MODULE_SYMBOL));
    if (!entry || !entry->make_shell)
        return fail_message(
            fmt::format("the desktop module {} has no entry {}", path.string(), GTK_SHELL_MODULE_SYMBOL));
    if (entry->interface_revision != GTK_SHELL_MODULE_INTERFACE || !entry->build_version
        || std::strcmp(entry->build_version, VANTO_BUILD_VERSION) != 0)
        return fail_message(
            fmt::format("the desktop module {} belongs to another build of the program", path.string()));
    return entry;
}

}

std::filesystem::path gtk_shell_module_path()
{
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || program.empty())
        return {};
    return program.parent_path() / GTK_SHELL_MODULE_FILE;
}

Result<std::unique_ptr<Shell>> load_gtk_shell(ShellAppInfo app_info, GtkShellOptions options)
{
    auto path = gtk_shell_module_path();
    if (path.empty())
        return fail_message("the program's own folder is unknown, so the desktop module cannot be found");
    return load_gtk_shell_module(path, std::move(app_info), std::move(options));
}

Result<std::unique_ptr<Shell>> load_gtk_shell_module(
    std::filesystem::path const& module, ShellAppInfo app_info, GtkShellOptions options)
{
    // A second load finds the module already mapped and takes one more reference to it.
    auto entry = TRY(open_module(module));
    return entry->make_shell(std::move(app_info), std::move(options));
}

}
