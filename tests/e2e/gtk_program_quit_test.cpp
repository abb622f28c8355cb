// The desktop program's life as the streamer sees it: its splash hands over to the dashboard,
// closing the dashboard hides it, a second launch brings it back, Quit in the tray asks once
// before it ends the program, and a session that ends (a logout's signal) keeps what was typed.
#include "e2e/gtk_program.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <signal.h>
#include <string>
#include <thread>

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

// The signals a session's end sends the programs still running: a logout's SIGTERM, and the
// SIGHUP of a terminal that closes.
struct EndingSignal {
    char const* name;
    int number;
};

EndingSignal const ENDING_SIGNALS[] = {
    { "Sigterm", SIGTERM },
    { "Sighup", SIGHUP },
};

void PrintTo(EndingSignal const& row, std::ostream* out) { *out << row.name; }

class GtkProgramEndingTest : public GtkProgramTest, public ::testing::WithParamInterface<EndingSignal> { };

// Thirty characters typed into the follow editor, the window closed at once and the signal sent
// 0.4 s later, before the typing's pause is over: the program stores what the page holds before
// it ends, as the tray's Quit does, and the next start shows all of it in the field.
TEST_P(GtkProgramEndingTest, TextTypedJustBeforeTheSessionEndsIsStored)
{
    std::string const text = "Disimpan saat tutup sesi kerja";
    ASSERT_EQ(text.size(), 30U);
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(focus_field(*main_window, OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE)) << "\"Teks pesan\" never took the keys";
    // Typed over what the field holds.
    auto const choose_all
        = "(() => { const field = " + std::string(FOLLOW_MESSAGE) + "; field.select(); return 'chosen'; })()";
    ASSERT_TRUE(wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, choose_all) == "chosen"; }, WINDOW_LIMIT));

    Display* display = s_session->display();
    type_text(display, text);
    send_close_request(display, main_window->id);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(::kill(program.pid(), GetParam().number), 0);
    EXPECT_EQ(program.wait(START_LIMIT), 0) << "the signal did not end the program with code 0";

    ChildProcess again;
    main_window = open_follow_editor(again, port);
    ASSERT_TRUE(main_window);
    EXPECT_EQ(stored_follow_text(*port), text);
    auto const value = field_value_script(FOLLOW_MESSAGE);
    EXPECT_TRUE(wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, value) == text; }, WINDOW_LIMIT))
        << "the field shows \"" << read_page(OVERLAY_ASSET_PAGE, value).value_or("(nothing)") << "\"";
    again.terminate();
}

INSTANTIATE_TEST_SUITE_P(SessionEnds, GtkProgramEndingTest, ::testing::ValuesIn(ENDING_SIGNALS),
    [](::testing::TestParamInfo<EndingSignal> const& info) { return std::string(info.param.name); });

}
