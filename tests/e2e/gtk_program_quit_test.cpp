// The desktop program's life as the streamer sees it: its splash hands over to the dashboard,
// closing the dashboard hides it, a second launch brings it back, and Quit in the tray asks once
// before it ends the program.
#include "e2e/gtk_program.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

TEST_F(GtkProgramTest, RunsHidesComesBackAndQuitsFromTheTray)
{
    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, m_environment, true));
    Display* display = s_session->display();

    ASSERT_TRUE(wait_until([&] { return viewable(SPLASH_TITLE) || viewable(MAIN_TITLE); }, START_LIMIT))
        << "no window appeared";
    // The splash hands over to the dashboard once it reports ready, and closes.
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed";
    EXPECT_TRUE(wait_until([&] { return !find_window(display, SPLASH_TITLE).has_value(); }, WINDOW_LIMIT));
    auto main_window = find_window(display, MAIN_TITLE, true);
    EXPECT_GE(main_window->width, 1000);
    EXPECT_GE(main_window->height, 800);

    // The web views keep their storage under the data directory.
    EXPECT_TRUE(std::filesystem::is_directory(m_home / "data" / "webview"));

    // The picture once the dashboard has drawn its page: a blank window is a few colours.
    wait_until([&] { return distinct_colours(display, main_window->id) > 200; }, WINDOW_LIMIT);
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-main.png"));

    // Closing the dashboard hides it; the program lives on.
    send_close_request(display, main_window->id);
    EXPECT_TRUE(wait_until([&] { return !viewable(MAIN_TITLE); }, WINDOW_LIMIT))
        << "closing did not hide the dashboard";
    EXPECT_FALSE(program.wait(500ms)) << "closing the dashboard ended the program";

    // A second launch hands over to the running one and ends; the dashboard comes back.
    {
        ChildProcess second;
        ASSERT_TRUE(second.start({ VANTO_BINARY }, m_environment, true));
        EXPECT_EQ(second.wait(START_LIMIT), 0);
    }
    EXPECT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, WINDOW_LIMIT))
        << "a second launch did not show the dashboard";
    main_window = find_window(display, MAIN_TITLE, true);

    // The tray menu, as the desktop's tray host sees it over the session bus: its "Quit" item.
    auto tray = tray_menu();
    ASSERT_TRUE(tray) << "no Quit item in the tray menu";
    EXPECT_NE(tray->layout.find("'Show VANTO'"), std::string::npos) << tray->layout;

    // Quit twice, then Yes in the one question: the program ends at once.
    click_tray_quit(*tray);
    ASSERT_TRUE(wait_until([&] { return !quit_questions(*main_window).empty(); }, WINDOW_LIMIT))
        << "the quit question did not appear";
    auto question = quit_questions(*main_window).front();
    EXPECT_LT(question.width, main_window->width);
    click_tray_quit(*tray);
    EXPECT_FALSE(program.wait(200ms)) << "the program ended before the answer";
    EXPECT_EQ(quit_questions(*main_window).size(), 1U) << "a second Quit opened a second question";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-quit-question.png"));
    ASSERT_TRUE(answer_yes(question, *main_window));
    EXPECT_EQ(program.wait(WINDOW_LIMIT), 0) << "Yes did not end the program with code 0";
}

}
