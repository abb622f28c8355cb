// Typing fast in the desktop program's "Alert follow" editor and clicking at once keeps every
// character: the web view sends its page one key at a time, and a click that came after the keys
// must not reach the page before them.
#include "common/json.hpp"
#include "e2e/gtk_program.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// The editor's "Simpan", and its title: a place where a click takes the focus from the field and
// gives it to nothing.
constexpr std::string_view SAVE_BUTTON = R"js(document.querySelector('.editor-form .row button.primary'))js";
constexpr std::string_view EDITOR_TITLE = R"js(document.querySelector('.editor-form h2'))js";

// The shell's own account of the order of input in the program's windows
// (VANTO_INPUT_ORDER_TRACE=1): one line for each step, with the keys still on their way to the
// page and the clicks held.
class InputTrace {
public:
    explicit InputTrace(ChildProcess& program)
        : m_program(program)
    {
    }

    struct Step {
        std::string what;
        std::size_t pending = 0;
        std::size_t held = 0;
    };

    // Every step told so far.
    std::vector<Step> const& steps()
    {
        static std::regex const line(R"(^input-order (\w+) pending=(\d+) held=(\d+)$)");
        while (auto text = m_program.read_line(std::chrono::milliseconds(5))) {
            std::smatch match;
            if (std::regex_match(*text, match, line))
                m_steps.push_back({ match[1], std::stoul(match[2]), std::stoul(match[3]) });
        }
        return m_steps;
    }

    // The keys on their way as of the last step.
    std::size_t pending()
    {
        auto const& told = steps();
        return told.empty() ? 0 : told.back().pending;
    }

    // The first step from the `from`th on with one of `names`.
    std::optional<Step> first_of(std::size_t from, std::vector<std::string> const& names)
    {
        auto const& told = steps();
        for (auto index = from; index < told.size(); ++index) {
            if (std::ranges::find(names, told[index].what) != names.end())
                return told[index];
        }
        return std::nullopt;
    }

private:
    ChildProcess& m_program;
    std::vector<Step> m_steps;
};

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
    auto const field_value = field_value_script(FOLLOW_MESSAGE);
    auto const field_focused = field_focused_script(FOLLOW_MESSAGE);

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
        ASSERT_TRUE(focus_field(*main_window, OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE))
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

// A streamer's name with an underscore (a Shift, which the page does not use and the view hands
// back) typed into Konektor's name and "Hubungkan", then into the follow editor's "Teks pesan"
// and "Simpan" or an empty spot: once the page shows the name, the shell knows of no key still on
// its way, and the click goes straight to the page instead of waiting for one.
TEST_F(GtkProgramTest, AClickAfterTypingANameWithShiftGoesStraightToThePage)
{
    m_environment.emplace_back("VANTO_INPUT_ORDER_TRACE=1");
    // A connect that never leaves the machine.
    m_environment.emplace_back("VANTO_LIVE_WEB_ORIGIN=http://127.0.0.1:9");
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_dashboard(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    InputTrace trace(program);

    constexpr std::string_view USERNAME = R"js(document.querySelector('#username'))js";
    constexpr std::string_view CONNECT = R"js(document.querySelector('.connect-form button[type=submit]'))js";
    std::string const name = "budi_streamer";
    // The program's status names whom it connects to (or failed to).
    auto const connected_name = [&] {
        return vanto::test_support::body_of(vanto::test_support::http_get(*port, "/api/tiktok/status")).find(name)
            != std::string::npos;
    };

    struct Case {
        std::string_view page;
        std::string_view field;
        std::string_view click;
        char const* where;
        std::string text;
        std::function<bool()> answered;
    };
    std::vector<Case> const cases {
        { KONEKTOR_PAGE, USERNAME, CONNECT, "\"Hubungkan\"", name, connected_name },
        { OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE, SAVE_BUTTON, "\"Simpan\"", "Halo " + name,
            [&] { return stored_follow_text(*port) == "Halo " + name; } },
        { OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE, EDITOR_TITLE, "an empty spot", "Dadah " + name, [] { return true; } },
    };
    for (auto const& [page, field, click, where, text, answered] : cases) {
        SCOPED_TRACE(where);
        if (page == OVERLAY_ASSET_PAGE && read_page(OVERLAY_ASSET_PAGE, OPEN_EDITOR) != "Alert follow") {
            ASSERT_TRUE(click_until(*main_window, KONEKTOR_PAGE, OVERLAY_ASSET_LINK,
                [&] { return read_page(OVERLAY_ASSET_PAGE, "location.pathname").has_value(); }));
            ASSERT_TRUE(click_until(*main_window, OVERLAY_ASSET_PAGE, FOLLOW_EDITOR_ITEM,
                [&] { return read_page(OVERLAY_ASSET_PAGE, OPEN_EDITOR) == "Alert follow"; }));
        }
        auto const value = field_value_script(field);
        auto const focused = field_focused_script(field);
        auto target = wait_for_point(page, click);
        ASSERT_TRUE(target) << "no " << where;
        ASSERT_TRUE(focus_field(*main_window, page, field)) << "the field never took the focus";

        press_keys(display, { "Control_L", "a" });
        type_quickly(display, text);
        ASSERT_TRUE(wait_until([&] { return read_page(page, value) == text; }, WINDOW_LIMIT))
            << "the field lost keys: \"" << read_page(page, value).value_or("(none)") << "\"";
        // The page took every key; the last of them is told of a moment after the field shows it.
        EXPECT_TRUE(wait_until([&] { return trace.pending() == 0; }, WINDOW_LIMIT))
            << trace.pending() << " keys the page took are still counted as on their way: a click would wait";

        auto const before = trace.steps().size();
        click_at(display, main_window->x + target->first, main_window->y + target->second);
        std::optional<InputTrace::Step> step;
        ASSERT_TRUE(wait_until(
            [&] {
                return (step = trace.first_of(before, { "click", "held" })).has_value();
            },
            WINDOW_LIMIT))
            << "the click never reached the window";
        EXPECT_EQ(step->what, "click") << "the click was held behind " << step->pending << " keys";
        EXPECT_TRUE(wait_until([&] { return read_page(page, focused) == "false"; }, WINDOW_LIMIT))
            << "the click never reached the page";
        EXPECT_TRUE(wait_until(answered, START_LIMIT)) << "the page did not answer the click";
    }
    program.terminate();
}

// A click held behind a key that the page, its web process stopped, has not taken, and then the
// web process ends: the click is dropped, not handed to the page loaded in its place, which stays
// where it was instead of following the side bar's "Konektor".
TEST_F(GtkProgramTest, AClickHeldWhenThePageEndsIsDropped)
{
    m_environment.emplace_back("VANTO_INPUT_ORDER_TRACE=1");
    // The click must still be held when the web process ends, however long the machine takes
    // to get there; the page's wait for keys would otherwise let it go first.
    m_environment.emplace_back("VANTO_INPUT_ORDER_TAKE_LIMIT_MS=3600000");
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    InputTrace trace(program);
    auto konektor = wait_for_point(OVERLAY_ASSET_PAGE, KONEKTOR_LINK);
    ASSERT_TRUE(konektor) << "no \"Konektor\" in the side bar";
    ASSERT_TRUE(wait_until(
        [&] {
            focus_window(display, main_window->id);
            return has_input_focus(display, main_window->id);
        },
        START_LIMIT));

    auto web_processes = web_processes_of(program.pid());
    ASSERT_FALSE(web_processes.empty()) << "no web process of the program";
    for (auto pid : web_processes)
        ::kill(pid, SIGSTOP);
    auto const before = trace.steps().size();
    type_text(display, "x");
    EXPECT_TRUE(wait_until([&] { return trace.pending() > 0; }, WINDOW_LIMIT)) << "the key never reached the window";
    click_at(display, main_window->x + konektor->first, main_window->y + konektor->second);
    EXPECT_TRUE(wait_until([&] { return trace.first_of(before, { "held" }).has_value(); }, WINDOW_LIMIT))
        << "the click was not held behind the key";
    for (auto pid : web_processes)
        ::kill(pid, SIGKILL);

    std::optional<InputTrace::Step> end;
    EXPECT_TRUE(wait_until(
        [&] {
            return (end = trace.first_of(before, { "ended", "released" })).has_value();
        },
        WINDOW_LIMIT));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->what, "ended") << "the held click was handed on";
    EXPECT_EQ(end->held, 0U);
    ASSERT_TRUE(
        wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, "String(window.__vantoRecovered === true)") == "true"; },
            START_LIMIT))
        << "the page was not reloaded";
    EXPECT_FALSE(trace.first_of(before, { "released" })) << "a held click went to the reloaded page";
    EXPECT_EQ(read_page(OVERLAY_ASSET_PAGE, "location.pathname"), "/dashboard");
    program.terminate();
}

// A key typed into the follow editor's "Teks pesan" draws nothing of the editor below the field:
// the editor's whole panel drawn again for each key made each key cost as much as six plain keys
// on a busy machine, and a click on Simpan after a sentence waited for all of them.
TEST_F(GtkProgramTest, AKeyTypedInTheFollowEditorDrawsNothingBelowItsField)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    ASSERT_TRUE(focus_field(*main_window, OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE)) << "\"Teks pesan\" never took the focus";
    // What draws of itself is put out of the way, in a sheet that outlasts the editor's drawing
    // again after a save: the preview's overlay, and the page's scroll bar, which the web engine
    // draws again and again. Then the field's box, with the caret put after its text.
    auto const field_box = "(() => { const sheet = document.createElement('style'); sheet.textContent = "
                           "'.preview iframe { display: none !important; } .content { overflow: hidden !important; }'; "
                           "document.head.append(sheet); const field = "
        + std::string(FOLLOW_MESSAGE)
        + "; field.setSelectionRange(field.value.length, field.value.length); const r = field.getBoundingClientRect(); "
          "return JSON.stringify([Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height), "
          "field.value]); })()";
    std::optional<std::string> text;
    ASSERT_TRUE(wait_until([&] { return (text = read_page(OVERLAY_ASSET_PAGE, field_box)).has_value(); }, START_LIMIT));
    auto const seen = vanto::Json::parse(*text);
    XRect const field { seen[0], seen[1], seen[2], seen[3] };
    auto typed = seen[4].get<std::string>();
    // The field's bottom, with a focus ring's width. Only the bottom is held: the window draws all
    // that changed in one frame as one rectangle around it, which may reach above the field.
    constexpr int RING = 6;
    // A save, which the editor makes once typing pauses (a key that a busy machine takes slowly is
    // such a pause), draws the whole window; the drawing held here is a key's own.
    auto const whole_window = XRect { 0, 0, main_window->width, main_window->height };
    auto below_the_field = [&](XRect const& area) {
        return area != whole_window && area.y + area.height > field.y + field.height + RING;
    };

    DrawnAreas drawn(s_session->display_name(), main_window->id);
    ASSERT_TRUE(drawn.watching()) << "the X server reports no drawing";
    // Types `key` and gives what the window drew for it. Before it, the window has drawn nothing
    // below the field for a second: the caret blinks in the field, and the editor saves what was
    // typed once typing pauses, which the key's drawing must not take in.
    auto draw_of = [&](std::string_view key) -> std::optional<std::vector<XRect>> {
        auto quiet_since = std::chrono::steady_clock::now();
        wait_until(
            [&] {
                auto const areas = drawn.take();
                if (std::ranges::any_of(areas, below_the_field))
                    quiet_since = std::chrono::steady_clock::now();
                return std::chrono::steady_clock::now() - quiet_since >= 1s;
            },
            WINDOW_LIMIT);
        type_text(display, key);
        typed += key;
        if (!wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, field_value_script(FOLLOW_MESSAGE)) == typed; },
                WINDOW_LIMIT))
            return std::nullopt;
        return drawn.take();
    };
    // The first key also marks the editor as changed, in its head.
    ASSERT_TRUE(draw_of("a")) << "the first key never reached the field";
    std::size_t drawings = 0;
    for (auto const* key : { "b", "c", "d" }) {
        auto const areas = draw_of(key);
        ASSERT_TRUE(areas) << "\"" << key << "\" never reached the field";
        drawings += areas->size();
        for (auto const& area : *areas) {
            EXPECT_FALSE(below_the_field(area))
                << "drawn for \"" << key << "\": " << area.x << "," << area.y << " " << area.width << "x" << area.height
                << "; the field: " << field.x << "," << field.y << " " << field.width << "x" << field.height;
        }
    }
    EXPECT_GT(drawings, 0U) << "the window drew nothing for three keys";
    program.terminate();
}

}
