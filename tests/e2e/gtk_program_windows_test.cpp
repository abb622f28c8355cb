// The desktop program's windows as windows of a program, not of a browser: the dashboard is dark
// from its first frame, and a right click opens no browser menu (Back would leave the dashboard),
// only the editing items over a text field.
#include "e2e/gtk_program.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

constexpr std::string_view USERNAME_FIELD = R"js(document.querySelector('#username'))js";
constexpr std::string_view PAGE_HEADING = R"js(document.querySelector('.konektor .page-head h1'))js";

// The shown top-level windows that are not among `before`: a menu opens as one of them.
std::vector<XWindowInfo> new_windows(Display* display, std::set<XWindowId> const& before)
{
    std::vector<XWindowInfo> found;
    for (auto const& window : top_level_windows(display)) {
        if (window.viewable && !before.contains(window.id))
            found.push_back(window);
    }
    return found;
}

std::set<XWindowId> shown_windows(Display* display)
{
    std::set<XWindowId> shown;
    for (auto const& window : top_level_windows(display)) {
        if (window.viewable)
            shown.insert(window.id);
    }
    return shown;
}

// From the moment the dashboard's window shows until its page is read, every look at it finds it
// dark: the page's backdrop, never the web view's white while the page draws.
TEST_F(GtkProgramTest, TheDashboardIsDarkFromItsFirstFrame)
{
    ChildProcess program;
    auto environment = m_environment;
    environment.push_back(m_inspector.environment_entry());
    ASSERT_TRUE(program.start({ VANTO_BINARY }, environment, true));
    Display* display = s_session->display();
    int looks = 0;
    double lightest = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            if (auto main_window = find_window(display, MAIN_TITLE, true); main_window && main_window->width > 900) {
                ++looks;
                lightest = std::max(lightest, light_share(display, main_window->id));
            }
            return !find_window(display, SPLASH_TITLE).has_value()
                && read_page(KONEKTOR_PAGE, "location.pathname").has_value();
        },
        START_LIMIT))
        << "the dashboard never showed Konektor";
    EXPECT_GT(looks, 0);
    EXPECT_LT(lightest, 0.2) << "the dashboard's window showed white";
    program.terminate();
}

// A right click on the page opens nothing; on a text field it opens the editing menu alone, four
// items where the web view's own has ten and more.
TEST_F(GtkProgramTest, ARightClickOpensNoBrowserMenuOnlyTheFieldsEditingMenu)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_dashboard(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    auto heading = wait_for_point(KONEKTOR_PAGE, PAGE_HEADING);
    auto field = wait_for_point(KONEKTOR_PAGE, USERNAME_FIELD);
    ASSERT_TRUE(heading && field);

    // The page counts the right clicks it took, so that the second follows the first's menu, if any.
    // Asked again while a busy page does not answer; one listener whatever the tries.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_page(KONEKTOR_PAGE,
                       "if (window.__rightClicks === undefined) { window.__rightClicks = 0; "
                       "document.addEventListener('contextmenu', () => { window.__rightClicks += 1; }, true); } "
                       "'counting'")
                == "counting";
        },
        WINDOW_LIMIT));
    auto right_clicks = [&] {
        auto count = read_page(KONEKTOR_PAGE, "String(window.__rightClicks)");
        return count ? std::stoi(*count) : -1;
    };
    // Right-clicks at `point` again while the page does not take it (a busy page may lose a click
    // it drew too late); the page's count after it.
    auto right_click_until_taken = [&](std::pair<int, int> point, int taken_before) {
        int taken = taken_before;
        EXPECT_TRUE(wait_until(
            [&] {
                right_click_at(display, main_window->x + point.first, main_window->y + point.second);
                return wait_until([&] { return (taken = right_clicks()) > taken_before; }, machine_scaled(3s));
            },
            WINDOW_LIMIT))
            << "the page took no right click";
        return taken;
    };
    auto const before = shown_windows(display);
    auto taken = right_click_until_taken(*heading, 0);
    // A menu that the page's right click opened would take the next click to close itself.
    right_click_until_taken(*field, taken);
    std::vector<XWindowInfo> menus;
    ASSERT_TRUE(wait_until([&] { return !(menus = new_windows(display, before)).empty(); }, WINDOW_LIMIT))
        << "the text field's right click opened no menu";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-field-menu.png"));
    // Four items: Potong, Salin, Tempel, Pilih semua; the web view's own has ten or more. (GTK
    // opens a menu as more than one window.)
    for (auto const& menu : menus)
        EXPECT_LT(menu.height, 160) << "the menu has more than the editing items";
    press_keys(display, { "Escape" });
    EXPECT_TRUE(wait_until([&] { return new_windows(display, before).empty(); }, WINDOW_LIMIT));
    EXPECT_TRUE(read_page(KONEKTOR_PAGE, "location.pathname").has_value()) << "the dashboard left Konektor";
    program.terminate();
}

}
