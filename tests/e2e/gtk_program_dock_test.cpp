// The Dock window of the desktop program, opened from the dashboard: it runs its control center
// framed from the overlay server, draws its tabs again when they change, and follows a language
// chosen elsewhere while it has not the focus.
#include "e2e/gtk_program.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// A language chosen in one window shows in the others within a second; this is the failure limit.
auto const LANGUAGE_LIMIT = machine_scaled(5s);
constexpr char const* DOCK_TITLE = "VANTO Dock Control";
// The page of the Dock's window, as the inspector names it.
constexpr std::string_view DOCK_WINDOW_PAGE = "vanto://localhost/dock-dialog";

// Where the dock control center draws, in its window: the height of its tabs, their distance
// from the window's right edge, and the band of its event list below the tools.
constexpr int TAB_Y = 30;
constexpr int CHAT_TAB_FROM_RIGHT = 320;
constexpr int REQUEST_TAB_FROM_RIGHT = 140;
constexpr int LIST_TOP = 200;
constexpr int LIST_HEIGHT = 360;

// Presses Konektor's "Buka Dock Control" until the Dock's window shows: the dashboard may still
// be drawing its first page. The button sits at the right end of the page, which begins after the
// 220-pixel side bar and the content's padding (22 above, 26 beside) and is at most 1200 pixels
// wide: it is clicked well inside its right edge, clear of any scroll bar.
bool press_open_dock(Display* display, XWindowInfo const& main_window)
{
    int const page_right = main_window.x + 220 + 26 + std::min(1200, main_window.width - 220 - 2 * 26);
    return wait_until(
        [&] {
            click_at(display, page_right - 50, main_window.y + 22 + 17);
            return wait_until(
                [&] { return find_window(display, DOCK_TITLE, true).has_value(); }, std::chrono::milliseconds(2000));
        },
        START_LIMIT);
}

// What the Dock's window page says of itself, for a failure's message: whether it shows, its
// note, and the address of its frame.
std::string dock_window_state(PageInspector const& inspector, std::string_view page)
{
    auto state = inspector.evaluate(page,
        "`${document.visibilityState}, \"${document.querySelector('.dock-status')?.textContent ?? ''}\", "
        "frame ${document.querySelector('iframe')?.src ?? 'none'}`",
        machine_scaled(5s));
    return state.value_or("the window's page did not answer");
}

// The dock window as the streamer opens it: "Buka Dock Control" on the dashboard. Its page
// frames the dock control center from the overlay server; the dock must run there (its own
// requests reach the server) and draw, whatever the frame's load event said.
TEST_F(GtkProgramTest, OpensTheDockFromTheDashboardAndTheDockRuns)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_dashboard(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();

    ASSERT_TRUE(press_open_dock(display, *main_window)) << "\"Buka Dock Control\" did not bring up the dock window";

    // Only the dock control center asks for the gift catalog, a moment after it has drawn.
    std::string clients;
    bool dock_ran = wait_until(
        [&] {
            clients = vanto::test_support::http_get(*port, "/api/runtime/clients", "Connection: close\r\n");
            return clients.find("\"/api/gifts/catalog\"") != std::string::npos;
        },
        START_LIMIT);
    ASSERT_TRUE(dock_ran) << "the framed dock never reached the server; its window: "
                          << dock_window_state(m_inspector, DOCK_WINDOW_PAGE) << "; the server's callers: " << clients;
    EXPECT_NE(clients.find("dock=dialog"), std::string::npos) << clients;

    // A refused frame leaves the window one flat colour; the dock draws tabs, counters, text
    // and gift pictures.
    auto dock_window = find_window(display, DOCK_TITLE, true);
    ASSERT_TRUE(dock_window);
    EXPECT_TRUE(wait_until([&] { return distinct_colours(display, dock_window->id) > 200U; }, WINDOW_LIMIT))
        << distinct_colours(display, dock_window->id) << " colours";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock.png"));

    // Three chat lines in the Chat tab's list, then Request and back to Chat: the list must be
    // drawn again, not left as the blank the Request tab had there. The tabs sit at the right
    // end of the dock's header, before its language choice and sound mark.
    auto list_colours
        = [&] { return distinct_colours_in(display, dock_window->id, 0, LIST_TOP, dock_window->width, LIST_HEIGHT); };
    auto empty_list = list_colours();
    for (int line = 0; line < 3; ++line) {
        auto reply = vanto::test_support::http_post(*port, "/api/tiktok/test", R"({"target":"chat-box"})");
        ASSERT_NE(reply.find(" 200 "), std::string::npos) << reply;
    }
    std::size_t full_list = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            full_list = list_colours();
            return full_list > 2 * empty_list + 40;
        },
        WINDOW_LIMIT))
        << "the chat lines never showed: " << full_list << " colours, " << empty_list << " when empty";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-chat.png"));
    auto tab_y = dock_window->y + TAB_Y;
    click_at(display, dock_window->x + dock_window->width - REQUEST_TAB_FROM_RIGHT, tab_y);
    EXPECT_TRUE(wait_until([&] { return list_colours() < full_list / 2; }, WINDOW_LIMIT))
        << "the Request tab did not replace the list: " << list_colours() << " colours";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-request.png"));
    click_at(display, dock_window->x + dock_window->width - CHAT_TAB_FROM_RIGHT, tab_y);
    EXPECT_TRUE(wait_until([&] { return list_colours() > 2 * empty_list + 40; }, WINDOW_LIMIT))
        << "back on Chat the list stayed blank: " << list_colours() << " colours, " << full_list << " before";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-chat-again.png"));

    // A language chosen elsewhere (the dashboard keeps it in the same preference) shows in the
    // dock while the dashboard, not the dock, has the focus: the status at the left of the
    // dock's header turns from "Tidak terhubung" into "Not connected", and back.
    ASSERT_TRUE(wait_until(
        [&] {
            focus_window(display, main_window->id);
            return has_input_focus(display, main_window->id);
        },
        WINDOW_LIMIT));
    auto status_band = [&] {
        return pixel_digest_in(
            display, dock_window->id, 0, 0, dock_window->width - CHAT_TAB_FROM_RIGHT - 40, 2 * TAB_Y);
    };
    auto store_language = [&](std::string_view language) {
        auto body = std::string(R"({"namespace":"ui","key":"language","value":")") + std::string(language) + "\"}";
        auto reply = vanto::test_support::http_exchange(*port,
            "PUT /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port)
                + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                + body);
        return reply.find(" 200 ") != std::string::npos;
    };
    // The dashboard follows through its own commands: the language choice at the foot of its side
    // bar, left of the dock window, names itself "Bahasa" or "Language".
    auto language_choice
        = [&] { return pixel_digest_in(display, main_window->id, 0, main_window->height - 180, 160, 120); };
    auto indonesian = status_band();
    auto indonesian_choice = language_choice();
    ASSERT_TRUE(store_language("en"));
    EXPECT_TRUE(wait_until([&] { return status_band() != indonesian; }, LANGUAGE_LIMIT))
        << "the unfocused dock did not take the stored language";
    EXPECT_TRUE(wait_until([&] { return language_choice() != indonesian_choice; }, LANGUAGE_LIMIT))
        << "the dashboard did not take the stored language";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-english.png"));
    ASSERT_TRUE(store_language("id"));
    EXPECT_TRUE(wait_until([&] { return status_band() == indonesian; }, LANGUAGE_LIMIT))
        << "the unfocused dock did not come back to Indonesian";
    EXPECT_TRUE(wait_until([&] { return language_choice() == indonesian_choice; }, LANGUAGE_LIMIT))
        << "the dashboard did not come back to Indonesian";
    EXPECT_FALSE(has_input_focus(display, dock_window->id));

    program.terminate();
}

// The Dock's window asks the program where its server is and checks that the server answers
// before it frames the Dock. On a loaded machine either may fail the first time (the window's
// page loads with the program, possibly before the server listens): the window tries again by
// itself until the Dock runs, however its first tries went, and takes the Dock's own word that
// it runs over a failed check. Here the server's first answers to that check are refused in the
// window's page.
TEST_F(GtkProgramTest, TheDockReachesTheServerWhenItsFirstTriesFail)
{
    constexpr int REFUSED_CHECKS = 3;
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_dashboard(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();

    // The window's page is made with the program, hidden; its check of the server is refused
    // the first times, as a server that does not listen yet refuses it.
    auto const refuse = "(() => { if (typeof window.__vantoOpenDock !== 'function') return null;"
                        "  if (window.__refusedChecks === undefined) {"
                        "    window.__refusedChecks = 0;"
                        "    const fetch_ = window.fetch.bind(window);"
                        "    window.fetch = (address, init) => String(address).endsWith('/favicon.ico')"
                        "      && window.__refusedChecks < "
        + std::to_string(REFUSED_CHECKS)
        + "      ? (window.__refusedChecks += 1, Promise.reject(new TypeError('refused'))) : fetch_(address, init);"
          "  }"
          "  return 'refusing'; })()";
    ASSERT_TRUE(wait_until(
        [&] { return m_inspector.evaluate(DOCK_WINDOW_PAGE, refuse, machine_scaled(5s)) == "refusing"; }, START_LIMIT))
        << "the Dock's window never showed its page to the inspector";

    ASSERT_TRUE(press_open_dock(display, *main_window)) << "\"Buka Dock Control\" did not bring up the dock window";

    std::string clients;
    bool dock_ran = wait_until(
        [&] {
            clients = vanto::test_support::http_get(*port, "/api/runtime/clients", "Connection: close\r\n");
            return clients.find("\"/api/gifts/catalog\"") != std::string::npos
                && clients.find("dock=dialog") != std::string::npos;
        },
        START_LIMIT);
    ASSERT_TRUE(dock_ran) << "the framed dock never reached the server after a refused check; its callers: " << clients;
    EXPECT_NE(m_inspector.evaluate(DOCK_WINDOW_PAGE, "String(window.__refusedChecks)", machine_scaled(5s)), "0")
        << "the window's check was never refused";
    EXPECT_TRUE(wait_until(
        [&] {
            return m_inspector.evaluate(
                       DOCK_WINDOW_PAGE, "String(document.body.dataset.loaded === '1')", machine_scaled(5s))
                == "true";
        },
        WINDOW_LIMIT))
        << "the window did not show the Dock that runs";
    EXPECT_TRUE(
        save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-after-refusals.png"));

    program.terminate();
}

// The Dock's window is made hidden with the program, and its page loads on its own; on a busy
// machine it can run only after "Buka Dock Control" showed the window and the program's ask to
// open the Dock went to a page that was not there yet. A page that runs in a window already shown
// opens the Dock by itself. Here the page loads again in the shown window, where no ask follows.
TEST_F(GtkProgramTest, ADockPageThatRunsOnlyOnceItsWindowShowsOpensTheDock)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_dashboard(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    ASSERT_TRUE(press_open_dock(display, *main_window)) << "\"Buka Dock Control\" did not bring up the dock window";

    auto dock_shown = [&] {
        return m_inspector.evaluate(DOCK_WINDOW_PAGE,
                   "String(window.__loadedBefore === undefined && document.body.dataset.loaded === '1')",
                   machine_scaled(5s))
            == "true";
    };
    ASSERT_TRUE(wait_until(dock_shown, START_LIMIT)) << dock_window_state(m_inspector, DOCK_WINDOW_PAGE);

    // The reload waits for the answer to leave first; asked again while no answer comes, a page
    // reloaded twice is as good.
    ASSERT_TRUE(wait_until(
        [&] {
            return m_inspector.evaluate(DOCK_WINDOW_PAGE,
                       "window.__loadedBefore = true; setTimeout(() => location.reload(), 500); 'reloading'",
                       machine_scaled(5s))
                == "reloading";
        },
        WINDOW_LIMIT))
        << dock_window_state(m_inspector, DOCK_WINDOW_PAGE);
    EXPECT_TRUE(wait_until(dock_shown, START_LIMIT)) << "the page loaded in the shown window never opened the Dock: "
                                                     << dock_window_state(m_inspector, DOCK_WINDOW_PAGE);
    EXPECT_TRUE(viewable(DOCK_TITLE));

    program.terminate();
}

}
