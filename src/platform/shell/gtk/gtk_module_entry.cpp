// The one symbol the GTK backend's module exports; everything else in it stays private.
#include "platform/shell/gtk/gtk_module.hpp"

extern "C" __attribute__((visibility("default"))) vanto::GtkShellModuleEntry const vanto_gtk_shell_module {
    vanto::GTK_SHELL_MODULE_INTERFACE,
    VANTO_BUILD_VERSION,
    &vanto::make_gtk_shell,
};
