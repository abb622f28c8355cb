// Typing fast in the desktop program's "Alert follow" editor and clicking at once keeps every
// character: the web view sends its page one key at a time, and a click that came after the keys
// must not reach the page before them.
#include "common/json.hpp"
#include "e2e/gtk_program.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// The editor's "Simpan", and its title: a place where a click takes the focus from the field and
// gives it to nothing.
constexpr std::string_view SAVE_BUTTON = R"js(document.querySelector('.editor-form .row button.primary'))js";
constexpr std::string_view EDITOR_TITLE = R"js(document.querySelector('.editor-form h2'))js";

// Keys as a quick typist presses them: one every 20 ms.
constexpr auto KEY_PAUSE = 20ms;

void type_quickly(Display* display, std::string_view text)
{
    for (char c : text) {
        type_text(display, std::string_view(&c, 1));
        std::this_thread::sleep_for(KEY_PAUSE);
    }
}

// Over the whole of "Teks pesan" (chosen with Ctrl+A as the streamer does), a sentence typed
// quickly, then at once a click on "Simpan" and, for the next sentence, on an empty spot: the
// field and the stored text hold every character.
TEST_F(GtkProgramTest, AClickRightAfterQuickTypingKeepsEveryCharacter)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    auto const field_value
        = "(() => { const field = " + std::string(FOLLOW_MESSAGE) + "; return field ? field.value : null; })()";
    auto const field_focused = "(() => { const field = " + std::string(FOLLOW_MESSAGE)
        + "; return String(!!field && document.activeElement === field); })()";

    struct Case {
        std::string_view click;
        char const* where;
        std::string text;
    };
    for (auto const& [click, where, text] : {
             Case { SAVE_BUTTON, "\"Simpan\"", "Terima kasih sudah follow kakak semua" },
             Case { EDITOR_TITLE, "an empty spot", "Makasih ya2 sampai jumpa lagi besok" },
         }) {
        SCOPED_TRACE(where);
        // Taken before typing, so that the click follows the last key at once.
        auto target = wait_for_point(OVERLAY_ASSET_PAGE, click);
        ASSERT_TRUE(target) << "no " << where << " in the editor";
        ASSERT_TRUE(wait_until(
            [&] {
                focus_window(display, main_window->id);
                if (!has_input_focus(display, main_window->id))
                    return false;
                if (read_page(OVERLAY_ASSET_PAGE, field_focused) == "true")
                    return true;
                if (auto point = point_of(OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE))
                    click_at(display, main_window->x + point->first, main_window->y + point->second);
                return wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, field_focused) == "true"; }, 3s);
            },
            START_LIMIT))
            << "\"Teks pesan\" never took the focus";

        press_keys(display, { "Control_L", "a" });
        type_quickly(display, text);
        click_at(display, main_window->x + target->first, main_window->y + target->second);

        EXPECT_TRUE(wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, field_value) == text; }, WINDOW_LIMIT))
            << "the field lost keys: \"" << read_page(OVERLAY_ASSET_PAGE, field_value).value_or("(none)") << "\"";
        EXPECT_TRUE(wait_until([&] { return stored_follow_text(*port) == text; }, START_LIMIT))
            << "the stored text lost keys: \"" << stored_follow_text(*port) << "\"";
        // The click came after the keys, not in their place: it took the focus from the field.
        EXPECT_TRUE(wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, field_focused) == "false"; }, WINDOW_LIMIT))
            << "the click never reached the page";
    }
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-click-after-typing.png"));
    program.terminate();
}

}
