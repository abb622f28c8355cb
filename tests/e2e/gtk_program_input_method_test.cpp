// Typing through an input method in the desktop program: a module that keeps a key from the page
// and puts it back through the toolkit hands the window the same key twice, and XIM's module
// hands on the text only from the copy. A name typed in Konektor and a click on "Hubungkan" at
// once must reach the page whole and in their order under each, as in a plain web view.
#include "e2e/gtk_program.hpp"
#include "e2e/input_method_session.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vanto::e2e;

TEST_F(GtkProgramTest, UnderEachInputMethodAClickAfterTypingReachesThePageAfterTheWholeName)
{
    constexpr std::string_view USERNAME = R"js(document.querySelector('#username'))js";
    constexpr std::string_view CONNECT = R"js(document.querySelector('.connect-form button[type=submit]'))js";
    std::string const name = "budi_streamer";
    int index = 0;

    struct Case {
        char const* name;
        InputMethod method;
        // How the module was asked to run (its key snooper, its waits for the daemon).
        std::vector<std::string> module_environment;
    };
    for (auto const& [label, method, module_environment] : {
             Case { "IBus as it comes", InputMethod::IBus, {} },
             Case { "IBus without its key snooper", InputMethod::IBus, { "IBUS_DISABLE_SNOOPER=1" } },
             Case { "IBus waiting for each key", InputMethod::IBus, { "IBUS_ENABLE_SYNC_MODE=1" } },
             Case { "IBus through XIM", InputMethod::IBusXim, {} },
             Case { "fcitx5 as it comes", InputMethod::Fcitx5, {} },
             Case { "fcitx5 without its key snooper", InputMethod::Fcitx5, { "FCITX_DISABLE_SNOOPER=1" } },
         }) {
        SCOPED_TRACE(label);
        auto const folder = m_home / ("input-method-" + std::to_string(++index));
        InputMethodSession input_method(method, *s_session, folder);
        ASSERT_EQ(input_method.failure(), "");
        auto const environment = m_environment;
        // A data folder of its own: the name typed before is not in the field.
        for (auto& entry : m_environment) {
            if (entry.starts_with("VANTO_APP_DATA_DIR="))
                entry = "VANTO_APP_DATA_DIR=" + (folder / "data").string();
        }
        m_environment.insert(m_environment.end(), input_method.environment().begin(), input_method.environment().end());
        m_environment.insert(m_environment.end(), module_environment.begin(), module_environment.end());
        // A connect that never leaves the machine.
        m_environment.emplace_back("VANTO_LIVE_WEB_ORIGIN=http://127.0.0.1:9");
        ChildProcess program;
        std::optional<std::uint16_t> port;
        auto main_window = open_dashboard(program, port);
        m_environment = environment;
        ASSERT_TRUE(main_window);
        Display* display = s_session->display();

        auto target = wait_for_point(KONEKTOR_PAGE, CONNECT);
        ASSERT_TRUE(target) << "no \"Hubungkan\"";
        ASSERT_TRUE(focus_field(*main_window, KONEKTOR_PAGE, USERNAME)) << "the field never took the focus";
        EXPECT_TRUE(input_method.module_loaded(program.pid())) << input_method.module_file() << " is not loaded";

        type_quickly(display, name);
        click_at(display, main_window->x + target->first, main_window->y + target->second);

        // The program's status names whom it connects to (or failed to).
        EXPECT_TRUE(wait_until(
            [&] {
                return vanto::test_support::body_of(vanto::test_support::http_get(*port, "/api/tiktok/status"))
                           .find(name)
                    != std::string::npos;
            },
            START_LIMIT))
            << "the click never reached the page";
        EXPECT_TRUE(
            wait_until([&] { return read_page(KONEKTOR_PAGE, field_value_script(USERNAME)) == name; }, WINDOW_LIMIT))
            << "the field holds \"" << read_page(KONEKTOR_PAGE, field_value_script(USERNAME)).value_or("(none)")
            << "\"";
        program.terminate();
    }
}

}
