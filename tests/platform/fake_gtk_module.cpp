// Stands in for the desktop module in the loader's tests: a module of this build whose shell
// is the headless one, a module of another build, or a module without the entry.
#include "platform/shell/gtk/gtk_module.hpp"
#include "platform/shell/headless/headless_shell.hpp"

#ifndef FAKE_MODULE_WITHOUT_ENTRY

namespace {

vanto::Result<std::unique_ptr<vanto::Shell>> make_fake_shell(vanto::ShellAppInfo app_info, vanto::GtkShellOptions)
{
    // The way the real module reports a display it cannot open.
    if (app_info.name == "no display")
        return vanto::fail_message("GTK could not open the display");
    return std::unique_ptr<vanto::Shell>(std::make_unique<vanto::HeadlessShell>());
}

}

extern "C" __attribute__((visibility("default"))) vanto::GtkShellModuleEntry const vanto_gtk_shell_module {
    vanto::GTK_SHELL_MODULE_INTERFACE + FAKE_MODULE_REVISION_OFFSET,
    VANTO_BUILD_VERSION,
    &make_fake_shell,
};

#endif
