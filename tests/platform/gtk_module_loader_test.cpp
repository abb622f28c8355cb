// The loader of the desktop module against real modules made for the test: one of this
// build, one of another build, one without the entry, a missing and a broken file.
#include "platform/shell/gtk/gtk_module.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace vanto;

// The module behind this path answers with a HeadlessShell from its entry, so the window calls
// below can be checked without a display.
TEST(GtkModuleLoader, MakesTheShellThroughTheModulesEntry)
{
    auto shell = load_gtk_shell_module(FAKE_MODULE_OF_THIS_BUILD, { "VANTO test", "0.0.1", "com.vanto.loader-test" });
    ASSERT_TRUE(shell) << shell.error().text();
    WindowSettings window;
    window.label = "main";
    ASSERT_TRUE((*shell)->create_window(window));
    EXPECT_TRUE((*shell)->has_window("main"));
    EXPECT_FALSE((*shell)->has_window("splash"));

    // A second load of the same module works too (the module stays mapped).
    EXPECT_TRUE(load_gtk_shell_module(FAKE_MODULE_OF_THIS_BUILD, { "again", "0.0.1", "com.vanto.loader-test" }));
}

TEST(GtkModuleLoader, RefusesModulesItCannotUseWithTheReason)
{
    // The folder has to outlive the loop below, since the broken module is read from it there.
    test_support::TempDir folder;
    // Nothing is ever written at this path; it only borrows the name the loader looks for beside
    // the program.
    auto missing = folder.path() / "vanto-shell-gtk.so";
    auto broken = folder.path() / "broken.so";
    std::ofstream(broken) << "not a shared library\n";

    struct Case {
        char const* name;
        std::filesystem::path module;
        std::string app_name;
        // Only the start of the error is compared, because the text after the colon in the broken
        // case is not fixed here.
        std::string expected;
    };
    Case const cases[] = {
        { "missing", missing, "VANTO", "the desktop module " + missing.string() + " is missing" },
        { "broken", broken, "VANTO", "the desktop module " + broken.string() + " could not be loaded: " },
        { "another build", FAKE_MODULE_OF_ANOTHER_BUILD, "VANTO",
            std::string("the desktop module ") + FAKE_MODULE_OF_ANOTHER_BUILD
                + " belongs to another build of the program" },
        { "no entry", FAKE_MODULE_WITHOUT_ENTRY, "VANTO",
            std::string("the desktop module ") + FAKE_MODULE_WITHOUT_ENTRY + " has no entry vanto_gtk_shell_module" },
        { "no display", FAKE_MODULE_OF_THIS_BUILD, "no display", "GTK could not open the display" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The app name is handed on to the module: with "no display" the module loads, its own
        // make function fails, and that error has to come through with no loader text in front of
        // it.
        auto shell = load_gtk_shell_module(test_case.module, { test_case.app_name, "0.0.1", "com.vanto.loader-test" });
        ASSERT_FALSE(shell);
        EXPECT_TRUE(shell.error().text().starts_with(test_case.expected)) << shell.error().text();
    }
}

TEST(GtkModuleLoader, LooksBesideTheRunningProgram)
{
    // The link names the binary that is running, so the expected path does not depend on the
    // working directory.
    auto expected = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vanto-shell-gtk.so";
    EXPECT_EQ(gtk_shell_module_path(), expected);
}

}
